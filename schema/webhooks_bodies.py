"""Webhooks API request bodies that carry a filter template: POST
"webhooks/template/{id}" and PATCH "webhooks/{webhook_id}/template/{id}".

The template stands in the body as "templateId" and "templateArgs" (written
by core/webhooks/webhook.cpp); its hand-written choice builds on the template
records of schema/webhooks.py, hence an area of their own."""
from _dsl import field, record

_TEMPLATE = field("template_args", "::velmora::webhooks::TemplateArgs",
                  write_members="velmora::webhooks::write_template_members",
                  header="core/webhooks/webhook.hpp")

record("CreateWebhookFromTemplateParams", fields=[
    field("name", "str"),
    field("network", "str"),
    field("notification_email", "opt[str]"),
    field("destination_attributes", "WebhookDestinationAttributes"),
    _TEMPLATE,
], py=False, read=False, write=True)

# A partial update: only the fields given are sent.
record("UpdateWebhookTemplateParams", fields=[
    field("name", "opt[str]"),
    field("notification_email", "opt[str]"),
    field("destination_attributes", "opt[WebhookDestinationAttributes]"),
    _TEMPLATE,
], py=False, read=False, write=True)
