#pragma once
// A command's arguments: one JSON object with camelCase keys, read key by key in the order the
// command lists them. Errors carry the bridge's wording:
//   invalid args `<key>` for command `<name>`: <reader's text>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tq-base/result.hpp"
#include "tq-proto/json.hpp"

namespace desktop {

class Args {
 public:
  Args(std::string command, std::string text);
  Args(Args&&) = default;
  Args& operator=(Args&&) = default;

  const std::string& command() const { return command_; }

  // Reads a required key with `read` (json::Read<T>(const json::Value&)).
  template <class T, class F>
  tq::Result<T> required(std::string_view key, F&& read) const {
    auto v = find(key);
    if (!v) return tq::Unexpected(std::move(v).error());
    if (!v->present()) return missing(key);
    auto r = read(*v);
    if (!r) return wrap(key, r.error().text);
    return std::move(*r);
  }
  // A missing key and null both read as none.
  template <class T, class F>
  tq::Result<std::optional<T>> optional(std::string_view key, F&& read) const {
    auto v = find(key);
    if (!v) return tq::Unexpected(std::move(v).error());
    if (!v->present() || v->is_null()) return std::optional<T>();
    auto r = read(*v);
    if (!r) return wrap(key, r.error().text);
    return std::optional<T>(std::move(*r));
  }

  tq::Result<std::string> text(std::string_view key) const {
    return required<std::string>(key, tq::proto::json::read_text);
  }
  tq::Result<std::optional<std::string>> optional_text(std::string_view key) const {
    return optional<std::string>(key, tq::proto::json::read_text);
  }
  tq::Result<bool> boolean(std::string_view key) const {
    return required<bool>(key, tq::proto::json::read_bool);
  }

 private:
  // The key's value; not present when the key is missing; an error for a repeated key.
  tq::Result<tq::proto::json::Value> find(std::string_view key) const;
  tq::Unexpected<tq::Error> missing(std::string_view key) const;
  tq::Unexpected<tq::Error> wrap(std::string_view key, const std::string& text) const;

  std::string command_;
  std::unique_ptr<std::string> text_;
  std::unique_ptr<tq::proto::json::Document> doc_;
  bool parsed_ = false;
};

}  // namespace desktop
