/*
 * Turns the device identity into JSON text and back, and keeps it on disk. Loading parses the
 * stored text, fills in a missing device key, or sets an unusable file aside and generates a new
 * identity; whatever it changes goes out through save_identity. Reading and writing both get their
 * path from identity_path, which prepares the folder first. Nothing here locks and the temporary
 * file has a fixed name, so saves to one folder must not overlap.
 */
#include "desktop/shell/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop/shell/log_setup.hpp"
#include "tq-base/hex.hpp"
#include "tq-base/random.hpp"
#include "tq-base/text.hpp"
#include "tq-proto/json.hpp"

namespace desktop {
namespace fs = std::filesystem;
namespace json = tq::proto::json;

fs::path identity_path(const fs::path& folder) {
  std::error_code ec;
  // Creating the folder leaves the mode of an existing one alone, and the umask affects a new one,
  // so the mode is set on each call.
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  return folder / "identity.json";
}

std::string identity_text(const PersistedIdentity& id) {
  std::string out = "{\n  \"device_id\": ";
  json::write_json_string(out, id.device_id);
  out += ",\n  \"pin\": ";
  json::write_json_string(out, id.pin);
  out += ",\n  \"unattended_password\": ";
  // An absent password is written as null, but an absent account secret leaves out its key;
  // parse_identity reads both back as absent.
  if (id.unattended_password) {
    json::write_json_string(out, *id.unattended_password);
  } else {
    out += "null";
  }
  out += ",\n  \"device_key\": ";
  json::write_json_string(out, id.device_key);
  if (id.account_secret) {
    out += ",\n  \"account_secret\": ";
    json::write_json_string(out, *id.account_secret);
  }
  out += "\n}";
  return out;
}

tq::Result<PersistedIdentity> parse_identity(std::string_view text) {
  if (!tq::base::is_valid_utf8(text)) return tq::fail("not UTF-8");
  static constexpr std::string_view kKeys[] = {"device_id", "pin", "unattended_password",
                                               "device_key", "account_secret"};
  auto read = [](const json::Value& v) -> json::Read<PersistedIdentity> {
    PersistedIdentity id;
    // The mask's two low bits stand for device_id and pin, the keys that must be present. A
    // missing device_key stays empty for load_or_create_identity to fill in.
    auto r = json::read_record(
        v, {"struct PersistedIdentity", kKeys, 0b00011},
        [&](size_t i, const json::Value& f) -> json::Read<void> {
          switch (i) {
            case 0:
              return json::read_into(f, id.device_id, json::read_text);
            case 1:
              return json::read_into(f, id.pin, json::read_text);
            case 2:
              return json::read_optional(f, id.unattended_password, json::read_text);
            case 3:
              return json::read_into(f, id.device_key, json::read_text);
            default:
              return json::read_optional(f, id.account_secret, json::read_text);
          }
        });
    if (!r) return tq::Unexpected(std::move(r).error());
    return id;
  };
  auto id = json::parse_value<PersistedIdentity>(text, read);
  if (!id) return tq::fail(id.error().describe());
  // The record reader accepts a key whose text is empty, so emptiness is checked separately.
  if (id->device_id.empty() || id->pin.empty()) return tq::fail("empty device_id or pin");
  return std::move(*id);
}

void save_identity(const fs::path& folder, const PersistedIdentity& identity) {
  fs::path path = identity_path(folder);
  fs::path temp = path;
  temp += ".tmp";
  std::string text = identity_text(identity);
  // The mode given to open counts only when the file is created; a temporary file left from an
  // earlier run keeps its old mode until fchmod.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  bool ok = true;
  std::string_view rest = text;
  // A write may take only part of the text: if 200 of 300 bytes go out, the next round writes the
  // other 100. An interrupted call is repeated; another error, or a write of zero bytes, ends the
  // loop as failed.
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      ok = errno == EINTR && n < 0;
      continue;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave identity.json pointing
  // at incomplete contents. On failure the temporary file is removed and the old identity.json
  // stays.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (ok) fs::rename(temp, path, ec);
  if (!ok || ec) fs::remove(temp, ec);
}

PersistedIdentity load_or_create_identity(const fs::path& folder) {
  fs::path path = identity_path(folder);
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (exists) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    if (in) buffer << in.rdbuf();
    auto read =
        in ? parse_identity(buffer.str()) : tq::Result<PersistedIdentity>(tq::fail("unreadable"));
    if (read) {
      // Only the key is new here; the device ID and PIN survive.
      if (!read->device_key.empty()) return std::move(*read);
      read->device_key = generate_device_key();
      save_identity(folder, *read);
      return std::move(*read);
    }
    // Kept for the person who wants the old secrets back; the line names no value.
    fs::path bad = path;
    bad += ".bad";
    // Copied, not moved, so identity.json stays in place until the save below replaces it. An
    // earlier .bad file is overwritten.
    fs::copy_file(path, bad, fs::copy_options::overwrite_existing, ec);
    if (!ec) ::chmod(bad.c_str(), 0600);
    app_log("identity.json was unusable; kept as identity.json.bad and replaced by a new identity");
  }
  PersistedIdentity id;
  id.device_id = generate_device_id();
  id.pin = generate_pin();
  id.device_key = generate_device_key();
  save_identity(folder, id);
  return id;
}

// Both bounds have nine digits, so the text needs no padding and passes the six-digit minimum in
// start_host.
std::string generate_device_id() {
  return std::to_string(tq::base::random_in_range(100'000'000, 999'999'998));
}

// The range includes its upper end, hence size() - 1. The alphabet has 31 characters, without i,
// l, o, 0 and 1, which gives 31^6 = 887,503,681 PINs.
std::string generate_pin() {
  std::string pin;
  for (int i = 0; i < 6; ++i)
    pin += kPinAlphabet[tq::base::random_in_range(0, kPinAlphabet.size() - 1)];
  return pin;
}

std::string generate_device_key() {
  uint8_t bytes[16];
  tq::base::random_bytes(bytes);
  return tq::base::to_hex(std::span<const uint8_t>(bytes, sizeof bytes));
}

}  // namespace desktop
