/*
 * Looks up a filter template's id by the kind's variant index and writes that id and the
 * template's arguments as JSON object members.
 */
#include "core/webhooks/webhook.hpp"

namespace velmora::webhooks {

std::string_view template_id(const TemplateArgs& args) { return kTemplateIds[args.index()]; }

void write_template_members(json::Writer& w, const TemplateArgs& args) {
  w.key("templateId");
  w.string(template_id(args));
  w.key("templateArgs");
  // The outer visit selects the kind, and the inner visit selects its inline or by-list form.
  std::visit([&w](const auto& input) { std::visit([&w](const auto& form) { write(w, form); }, input); },
             args);
}

}  // namespace velmora::webhooks
