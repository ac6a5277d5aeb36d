// Webhooks API operations: list, delete all, get, update, delete, pause,
// activate, count the enabled webhooks, create from a filter template and
// change a template-backed webhook. Paths are relative to the webhooks base
// URL; every path parameter is one percent-encoded segment ("", "." and ".."
// are refused with a Config error before any request).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/runtime/task.hpp"
#include "core/webhooks/webhook.hpp"
#include "velmora/records/webhooks.hpp"
#include "velmora/records/webhooks_bodies.hpp"

namespace velmora::webhooks {

// GET "webhooks?" with "limit" and "offset" when set (the query is always
// opened, so a call without them ends in a bare "?").
rt::Task<Result<ListWebhooksResponse>> list_webhooks(SdkConfig cfg, GetWebhooksParams params);
// DELETE "webhooks".
rt::Task<Result<void>> delete_all_webhooks(SdkConfig cfg);
// GET "webhooks/{id}".
rt::Task<Result<Webhook>> get_webhook(SdkConfig cfg, std::string id);
// PATCH "webhooks/{id}" with the set fields only.
rt::Task<Result<Webhook>> update_webhook(SdkConfig cfg, std::string id, UpdateWebhookParams params);
// DELETE "webhooks/{id}".
rt::Task<Result<void>> delete_webhook(SdkConfig cfg, std::string id);
// POST "webhooks/{id}/pause", no body.
rt::Task<Result<void>> pause_webhook(SdkConfig cfg, std::string id);
// POST "webhooks/{id}/activate" with {"startFrom": ...}.
rt::Task<Result<void>> activate_webhook(SdkConfig cfg, std::string id, StartFrom start_from);
// GET "webhooks/enabled_count".
rt::Task<Result<WebhookEnabledCountResponse>> get_enabled_count(SdkConfig cfg);
// POST "webhooks/template/{template id}".
rt::Task<Result<Webhook>> create_webhook_from_template(SdkConfig cfg,
                                                       CreateWebhookFromTemplateParams params);
// PATCH "webhooks/{webhook_id}/template/{template id}".
rt::Task<Result<Webhook>> update_webhook_template(SdkConfig cfg, std::string webhook_id,
                                                  UpdateWebhookTemplateParams params);

}  // namespace velmora::webhooks
