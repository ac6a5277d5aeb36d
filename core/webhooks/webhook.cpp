#include "core/webhooks/webhook.hpp"

namespace velmora::webhooks {

std::string_view template_id(const TemplateArgs& args) { return kTemplateIds[args.index()]; }

void write_template_members(json::Writer& w, const TemplateArgs& args) {
  w.key("templateId");
  w.string(template_id(args));
  w.key("templateArgs");
  std::visit([&w](const auto& input) { std::visit([&w](const auto& form) { write(w, form); }, input); },
             args);
}

namespace {
void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}
}  // namespace

void write(json::Writer& w, const CreateWebhookFromTemplateParams& v) {
  w.begin_object();
  w.key("name");
  w.string(v.name);
  w.key("network");
  w.string(v.network);
  optional_string(w, "notification_email", v.notification_email);
  w.key("destination_attributes");
  write(w, v.destination_attributes);
  write_template_members(w, v.template_args);
  w.end_object();
}

void write(json::Writer& w, const UpdateWebhookTemplateParams& v) {
  w.begin_object();
  optional_string(w, "name", v.name);
  optional_string(w, "notification_email", v.notification_email);
  if (v.destination_attributes) {
    w.key("destination_attributes");
    write(w, *v.destination_attributes);
  }
  write_template_members(w, v.template_args);
  w.end_object();
}

}  // namespace velmora::webhooks
