/*
 * Parses a command's argument text once, then looks keys up on demand. Text that isn't a JSON
 * object leaves each key missing, so required reads fail and optional ones give none.
 */
#include "desktop/shell/args.hpp"

namespace desktop {
namespace json = tq::proto::json;

Args::Args(std::string command, std::string text)
    : command_(std::move(command)),
      text_(std::make_unique<std::string>(std::move(text))),
      doc_(std::make_unique<json::Document>()) {
  parsed_ = static_cast<bool>(doc_->parse(*text_)) && doc_->root().is_object();
}

tq::Result<json::Value> Args::find(std::string_view key) const {
  if (!parsed_) return json::Value();
  json::Value found;
  // The scan goes on past a match, so {"a":1,"a":2} is an error instead of the first or last value
  // winning.
  for (const auto& m : doc_->root().members()) {
    if (m.key != key) continue;
    if (found.present()) return wrap(key, "duplicate field `" + std::string(key) + "`");
    found = m.value;
  }
  return found;
}

tq::Unexpected<tq::Error> Args::missing(std::string_view key) const {
  return wrap(key, "command " + command_ + " missing required key " + std::string(key));
}

tq::Unexpected<tq::Error> Args::wrap(std::string_view key, const std::string& text) const {
  return tq::fail("invalid args `" + std::string(key) + "` for command `" + command_ +
                  "`: " + text);
}

}  // namespace desktop
