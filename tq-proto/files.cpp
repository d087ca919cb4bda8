/*
 * Converts file-transfer messages between JSON text and the variant FileTransferMessage. Reading
 * goes from parse_file_transfer_message through json::read_tagged to read_file_transfer_payload,
 * which picks a kind by index and lets read_kind fill its struct from a list of keys and a
 * matching table of reader functions. Writing visits the variant and puts the fields out in the
 * same key order. The name table, the switch and the variant's alternatives share one numbering
 * and have to change together. Chunk data stays Base64 text on both paths and is decoded by a
 * separate call.
 */
#include "tq-proto/files.hpp"

#include "tq-base/base64.hpp"

namespace tq::proto {

using json::Read;
using json::Value;

// Entry i has to name alternative i of FileTransferMessage, since the writer looks the name up
// with message.index(), and it is also case i in read_file_transfer_payload. A name put in the
// middle shifts the later ones in all three places.
const std::string_view kFileTransferVariantNames[kFileTransferVariantCount] = {"ListDirectory",
                                                                               "DirectoryContents",
                                                                               "Roots",
                                                                               "CreateDirectory",
                                                                               "DeleteEntry",
                                                                               "OpError",
                                                                               "UploadStart",
                                                                               "DownloadStart",
                                                                               "DownloadInfo",
                                                                               "Chunk",
                                                                               "ChunkAck",
                                                                               "Cancel",
                                                                               "TransferComplete",
                                                                               "TransferError"};

namespace {

// All 14 kinds are records, so no index needs an override. The writer relies on this: it passes a
// fixed false to begin_tagged and opens a payload object for every message. A kind of another
// shape would need a branch there.
constexpr auto kShapes = [] {
  std::array<json::VariantShape, kFileTransferVariantCount> s{};
  s.fill(json::VariantShape::kRecord);
  return s;
}();

const json::TaggedEnum kFilesEnum{"FileTransferMessage", kFileTransferVariantNames, kShapes};

// One field of a message kind: its key and how to read it into the kind's struct.
template <class T>
struct Field {
  std::string_view key;
  Read<void> (*read)(const Value&, T&);
};

// The member pointer is a template argument, not a parameter, so each instance is an ordinary
// function that fits into a table of function pointers. The type behind `auto&` is deduced from
// the table's element type, for example ListDirectory& for text_field<&ListDirectory::path>.
template <auto Member>
Read<void> text_field(const Value& v, auto& out) {
  return json::read_into(v, out.*Member, json::read_text);
}
// Counterpart of text_field for members filled from unsigned 64-bit numbers, such as file sizes
// and chunk indexes.
template <auto Member>
Read<void> u64_field(const Value& v, auto& out) {
  return json::read_into(v, out.*Member, json::read_u64);
}

// Reads kind T from its payload object with the given fields, all required unless `optional`.
template <class T, size_t N>
Read<FileTransferMessage> read_kind(const Value& payload, size_t variant,
                                    const std::array<std::string_view, N>& keys,
                                    Read<void> (*const (&readers)[N])(const Value&, T&),
                                    uint64_t required = (uint64_t{1} << N) - 1) {
  T out;
  // This static exists once per instantiation, so each kind T builds its own table of all 14 texts
  // on its first read, and later reads reuse it.
  static const auto kExpectations = [] {
    std::array<std::string, kFileTransferVariantCount> e;
    for (size_t i = 0; i < kFileTransferVariantCount; ++i)
      e[i] = json::record_variant_expectation(kFilesEnum, i);
    return e;
  }();
  // N is deduced from both `keys` and `readers`, so lists of different length do not compile.
  // Their order is up to the caller: readers[i] has to read keys[i]. The default mask sets the low
  // N bits: N = 3 gives (1 << 3) - 1 = 0b111, so all three are required. The formula holds for up
  // to 63 fields.
  TQ_TRY(json::read_record(payload, {kExpectations[variant], keys, required},
                           [&](size_t i, const Value& v) { return readers[i](v, out); }));
  return FileTransferMessage(std::move(out));
}

// Reads one element of a listing. The mask 0b111111 covers all six keys, so an entry has to carry
// each of them, including readonly. The case numbers are positions in kKeys and must follow any
// reordering there.
Read<FileEntry> read_one_entry(const Value& v) {
  static constexpr std::string_view kKeys[] = {"name",   "path",        "size",
                                               "is_dir", "modified_at", "readonly"};
  FileEntry e;
  TQ_TRY(json::read_record(v, {"struct FileEntry", kKeys, 0b111111, true, 6},
                           [&](size_t i, const Value& f) -> Read<void> {
                             switch (i) {
                               case 0:
                                 return json::read_into(f, e.name, json::read_text);
                               case 1:
                                 return json::read_into(f, e.path, json::read_text);
                               case 2:
                                 return json::read_into(f, e.size, json::read_u64);
                               case 3:
                                 return json::read_into(f, e.is_dir, json::read_bool);
                               case 4:
                                 return json::read_into(f, e.modified_at, json::read_u64);
                               default:
                                 return json::read_into(f, e.readonly, json::read_bool);
                             }
                           }));
  return e;
}

// Writes a complete object without a key or comma, which lets write_file_entry_list place it as an
// array element. Keys and order match kKeys in read_one_entry; dropping one here would break
// reading back, as all six are required.
void write_entry(std::string& out, const FileEntry& e) {
  json::ObjectWriter obj(out);
  json::write_text_entry(obj, "name", e.name);
  json::write_text_entry(obj, "path", e.path);
  json::write_uint64_entry(obj, "size", e.size);
  json::write_bool_member(obj, "is_dir", e.is_dir);
  json::write_uint64_entry(obj, "modified_at", e.modified_at);
  json::write_bool_member(obj, "readonly", e.readonly);
  json::end_json_object(obj);
}

}  // namespace

std::optional<size_t> identify_file_transfer_variant(std::string_view name) {
  return json::find_key(kFileTransferVariantNames, name);
}

// Despite the singular name this reads an array, with read_one_entry applied to its elements. It
// serves both the entries of DirectoryContents and the list in Roots.
Read<std::vector<FileEntry>> read_file_entry(const Value& v) {
  return json::read_array<FileEntry>(v, read_one_entry);
}

// Chooses the kind by index and describes it to read_kind as keys plus a table `r` of readers in
// the same order. `r` is static and shared between calls; the key arrays are temporaries, which
// live until the return expression is evaluated and so outlast the call to read_kind.
Read<FileTransferMessage> read_file_transfer_payload(size_t variant, const Value& payload) {
  using namespace files;
  using K = std::array<std::string_view, 1>;
  using K2 = std::array<std::string_view, 2>;
  using K3 = std::array<std::string_view, 3>;
  using K4 = std::array<std::string_view, 4>;
  switch (variant) {
    case 0: {
      static Read<void> (*const r[])(const Value&,
                                     ListDirectory&) = {text_field<&ListDirectory::path>};
      return read_kind<ListDirectory>(payload, variant, K{"path"}, r);
    }
    case 1: {
      // Captureless lambdas convert to function pointers, so they can stand beside text_field
      // instances. They serve the fields that need another reader, here an optional text and a
      // list of entries.
      static Read<void> (*const r[])(const Value&, DirectoryContents&) = {
          text_field<&DirectoryContents::path>,
          [](const Value& v, DirectoryContents& o) {
            return json::read_optional(v, o.parent, json::read_text);
          },
          [](const Value& v, DirectoryContents& o) {
            return json::read_into(v, o.entries, read_file_entry);
          }};
      // 0b101 clears bit 1, so parent may be missing while path and entries are required. The
      // other kinds take the default mask and require all their fields.
      return read_kind<DirectoryContents>(payload, variant, K3{"path", "parent", "entries"}, r,
                                          0b101);
    }
    case 2: {
      static Read<void> (*const r[])(const Value&, Roots&) = {
          [](const Value& v, Roots& o) { return json::read_into(v, o.roots, read_file_entry); }};
      return read_kind<Roots>(payload, variant, K{"roots"}, r);
    }
    case 3: {
      static Read<void> (*const r[])(const Value&,
                                     CreateDirectory&) = {text_field<&CreateDirectory::path>};
      return read_kind<CreateDirectory>(payload, variant, K{"path"}, r);
    }
    case 4: {
      static Read<void> (*const r[])(const Value&, DeleteEntry&) = {text_field<&DeleteEntry::path>};
      return read_kind<DeleteEntry>(payload, variant, K{"path"}, r);
    }
    case 5: {
      static Read<void> (*const r[])(const Value&, OpError&) = {text_field<&OpError::path>,
                                                                text_field<&OpError::error>};
      return read_kind<OpError>(payload, variant, K2{"path", "error"}, r);
    }
    case 6: {
      static Read<void> (*const r[])(const Value&, UploadStart&) = {
          text_field<&UploadStart::transfer_id>, text_field<&UploadStart::remote_path>,
          u64_field<&UploadStart::file_size>};
      return read_kind<UploadStart>(payload, variant, K3{"transfer_id", "remote_path", "file_size"},
                                    r);
    }
    case 7: {
      static Read<void> (*const r[])(const Value&, DownloadStart&) = {
          text_field<&DownloadStart::transfer_id>, text_field<&DownloadStart::remote_path>};
      return read_kind<DownloadStart>(payload, variant, K2{"transfer_id", "remote_path"}, r);
    }
    case 8: {
      static Read<void> (*const r[])(const Value&, DownloadInfo&) = {
          text_field<&DownloadInfo::transfer_id>, text_field<&DownloadInfo::file_name>,
          u64_field<&DownloadInfo::file_size>, u64_field<&DownloadInfo::total_chunks>};
      return read_kind<DownloadInfo>(
          payload, variant, K4{"transfer_id", "file_name", "file_size", "total_chunks"}, r);
    }
    case 9: {
      // data_base64 is kept as text here; turning it into bytes is left to decode_chunk_data, so a
      // caller that does not need the bytes does not pay for decoding.
      static Read<void> (*const r[])(const Value&, Chunk&) = {
          text_field<&Chunk::transfer_id>, u64_field<&Chunk::chunk_index>,
          u64_field<&Chunk::total_chunks>, text_field<&Chunk::data_base64>};
      return read_kind<Chunk>(payload, variant,
                              K4{"transfer_id", "chunk_index", "total_chunks", "data_base64"}, r);
    }
    case 10: {
      static Read<void> (*const r[])(const Value&, ChunkAck&) = {text_field<&ChunkAck::transfer_id>,
                                                                 u64_field<&ChunkAck::chunk_index>};
      return read_kind<ChunkAck>(payload, variant, K2{"transfer_id", "chunk_index"}, r);
    }
    case 11: {
      static Read<void> (*const r[])(const Value&, Cancel&) = {text_field<&Cancel::transfer_id>};
      return read_kind<Cancel>(payload, variant, K{"transfer_id"}, r);
    }
    case 12: {
      static Read<void> (*const r[])(
          const Value&, TransferComplete&) = {text_field<&TransferComplete::transfer_id>};
      return read_kind<TransferComplete>(payload, variant, K{"transfer_id"}, r);
    }
    // Index 13, TransferError, is the default branch, so every path returns. `variant` must stay
    // below 14, because read_kind uses it unchecked as a table index.
    default: {
      static Read<void> (*const r[])(const Value&, TransferError&) = {
          text_field<&TransferError::transfer_id>, text_field<&TransferError::error>};
      return read_kind<TransferError>(payload, variant, K2{"transfer_id", "error"}, r);
    }
  }
}

tq::Result<FileTransferMessage, json::ReadError> parse_file_transfer_message(
    std::string_view bytes) {
  return json::read_tagged<FileTransferMessage>(bytes, kFilesEnum, read_file_transfer_payload);
}

tq::Result<FileTransferMessage, json::ReadError> parse_file_transfer_message(
    std::span<const uint8_t> bytes) {
  return parse_file_transfer_message(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void write_file_entry_list(json::ObjectWriter& obj, std::string_view key,
                           const std::vector<FileEntry>& entries) {
  // key returns the output buffer that `obj` writes to, so the brackets, commas and entries are
  // appended directly behind the key.
  std::string& out = obj.key(key);
  out.push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    // The comma goes before each element except the first, so no list ends in one: zero entries
    // give [], two give [a,b].
    if (i > 0) out.push_back(',');
    write_entry(out, entries[i]);
  }
  out.push_back(']');
}

// Appends one message to `out` without clearing it. Two objects are open while the fields are
// written: the outer one from begin_tagged and the payload in `obj`, and both are closed at the
// end, inner first.
void write_file_transfer_message(std::string& out, const FileTransferMessage& message) {
  using namespace files;
  json::begin_tagged(out, kFileTransferVariantNames[message.index()], false);
  json::ObjectWriter obj(out);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // These three kinds consist of a path alone, so one branch covers them; only the type name
        // written above tells them apart.
        if constexpr (std::is_same_v<T, ListDirectory> || std::is_same_v<T, CreateDirectory> ||
                      std::is_same_v<T, DeleteEntry>) {
          json::write_text_entry(obj, "path", m.path);
        } else if constexpr (std::is_same_v<T, DirectoryContents>) {
          json::write_text_entry(obj, "path", m.path);
          json::write_optional_text_member(obj, "parent", m.parent);
          write_file_entry_list(obj, "entries", m.entries);
        } else if constexpr (std::is_same_v<T, Roots>) {
          write_file_entry_list(obj, "roots", m.roots);
        } else if constexpr (std::is_same_v<T, OpError>) {
          json::write_text_entry(obj, "path", m.path);
          json::write_text_entry(obj, "error", m.error);
        } else if constexpr (std::is_same_v<T, UploadStart>) {
          json::write_text_entry(obj, "transfer_id", m.transfer_id);
          json::write_text_entry(obj, "remote_path", m.remote_path);
          json::write_uint64_entry(obj, "file_size", m.file_size);
        } else if constexpr (std::is_same_v<T, DownloadStart>) {
          json::write_text_entry(obj, "transfer_id", m.transfer_id);
          json::write_text_entry(obj, "remote_path", m.remote_path);
        } else if constexpr (std::is_same_v<T, DownloadInfo>) {
          json::write_text_entry(obj, "transfer_id", m.transfer_id);
          json::write_text_entry(obj, "file_name", m.file_name);
          json::write_uint64_entry(obj, "file_size", m.file_size);
          json::write_uint64_entry(obj, "total_chunks", m.total_chunks);
        } else if constexpr (std::is_same_v<T, Chunk>) {
          json::write_text_entry(obj, "transfer_id", m.transfer_id);
          json::write_uint64_entry(obj, "chunk_index", m.chunk_index);
          json::write_uint64_entry(obj, "total_chunks", m.total_chunks);
          json::write_text_entry(obj, "data_base64", m.data_base64);
        } else if constexpr (std::is_same_v<T, ChunkAck>) {
          json::write_text_entry(obj, "transfer_id", m.transfer_id);
          json::write_uint64_entry(obj, "chunk_index", m.chunk_index);
        } else if constexpr (std::is_same_v<T, Cancel> || std::is_same_v<T, TransferComplete>) {
          json::write_text_entry(obj, "transfer_id", m.transfer_id);
        } else {
          // What remains is TransferError. A new kind without a branch of its own would also end
          // up here: it fails to compile if it lacks transfer_id or error, and otherwise only
          // those two fields are written.
          json::write_text_entry(obj, "transfer_id", m.transfer_id);
          json::write_text_entry(obj, "error", m.error);
        }
      },
      message);
  json::end_json_object(obj);
  out.push_back('}');
}

std::string file_transfer_message_to_json(const FileTransferMessage& message) {
  std::string out;
  out.reserve(128);
  write_file_transfer_message(out, message);
  return out;
}

std::optional<std::vector<uint8_t>> decode_chunk_data(const files::Chunk& chunk) {
  // The optional from base64_decode goes straight to the caller, who has to test it before using
  // the bytes.
  return base::base64_decode(chunk.data_base64);
}

}  // namespace tq::proto
