/*
 * Pins the JSON text of file transfer messages and the rules for reading it. Messages are
 * serialised, compared with fixed strings and parsed back; payloads go through a shared helper
 * that checks two expected outcomes each; base64 texts go to the chunk decoder. Decoding is a
 * separate step: a parsed chunk holds its base64 text until decode_chunk_data is called.
 */
#include "tq-proto/files.hpp"

#include <gtest/gtest.h>

#include "tq-proto/tests/both_paths.hpp"

namespace tq::proto {
namespace {

using namespace files;
using test::PayloadCase;

TEST(FileTransferMessage, EveryKindRoundTripsThroughItsGoldenText) {
  // Fields are filled by position, in the key order of the texts below. The path holds one
  // backslash, which the raw JSON text shows doubled as its escape.
  const FileEntry file{"a.txt", "C:\\a.txt", 12, false, 86400, false};
  const FileEntry dir{"d", "/home/d", 0, true, 0, true};
  constexpr const char* kFile =
      R"({"name":"a.txt","path":"C:\\a.txt","size":12,"is_dir":false,"modified_at":86400,"readonly":false})";
  constexpr const char* kDir =
      R"({"name":"d","path":"/home/d","size":0,"is_dir":true,"modified_at":0,"readonly":true})";
  struct Case {
    FileTransferMessage message;
    std::string text;
  };
  const Case cases[] = {
      {ListDirectory{"C:\\Users\\x"},
       R"({"type":"ListDirectory","payload":{"path":"C:\\Users\\x"}})"},
      {DirectoryContents{"/", std::nullopt, {}},
       R"({"type":"DirectoryContents","payload":{"path":"/","parent":null,"entries":[]}})"},
      {DirectoryContents{"/home", "/", {file, dir}},
       std::string(
           R"({"type":"DirectoryContents","payload":{"path":"/home","parent":"/","entries":[)") +
           kFile + "," + kDir + "]}}"},
      {Roots{}, R"({"type":"Roots","payload":{"roots":[]}})"},
      {Roots{{dir}}, std::string(R"({"type":"Roots","payload":{"roots":[)") + kDir + "]}}"},
      {CreateDirectory{"/new"}, R"({"type":"CreateDirectory","payload":{"path":"/new"}})"},
      {DeleteEntry{"/old"}, R"({"type":"DeleteEntry","payload":{"path":"/old"}})"},
      {OpError{"/x", "Access denied"},
       R"({"type":"OpError","payload":{"path":"/x","error":"Access denied"}})"},
      {UploadStart{"t1", "/up.bin", 18446744073709551615u},
       R"({"type":"UploadStart","payload":{"transfer_id":"t1","remote_path":"/up.bin","file_size":18446744073709551615}})"},
      {DownloadStart{"t2", "/down.bin"},
       R"({"type":"DownloadStart","payload":{"transfer_id":"t2","remote_path":"/down.bin"}})"},
      {DownloadInfo{"t2", "down.bin", 100, 2},
       R"({"type":"DownloadInfo","payload":{"transfer_id":"t2","file_name":"down.bin","file_size":100,"total_chunks":2}})"},
      {Chunk{"t1", 18446744073709551615u, 3, "AAEC"},
       R"({"type":"Chunk","payload":{"transfer_id":"t1","chunk_index":18446744073709551615,"total_chunks":3,"data_base64":"AAEC"}})"},
      {ChunkAck{"t1", 0}, R"({"type":"ChunkAck","payload":{"transfer_id":"t1","chunk_index":0}})"},
      {Cancel{"t1"}, R"({"type":"Cancel","payload":{"transfer_id":"t1"}})"},
      {TransferComplete{"t1"}, R"({"type":"TransferComplete","payload":{"transfer_id":"t1"}})"},
      {TransferError{"t1", "q\"\x01\xc3\xa9"},
       "{\"type\":\"TransferError\",\"payload\":{\"transfer_id\":\"t1\",\"error\":"
       "\"q\\\"\\u0001\xc3\xa9\"}}"},
  };
  // One flag for each alternative of the variant, so a kind that has no row in the table is caught
  // by the loop at the end.
  std::vector<bool> seen(kFileTransferVariantCount);
  for (const auto& c : cases) {
    seen[c.message.index()] = true;
    EXPECT_EQ(file_transfer_message_to_json(c.message), c.text);
    auto back = parse_file_transfer_message(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().describe();
    EXPECT_EQ(*back, c.message);
  }
  for (size_t i = 0; i < kFileTransferVariantCount; ++i)
    EXPECT_TRUE(seen[i]) << kFileTransferVariantNames[i];
}

TEST(FileTransferMessage, PayloadRulesOnBothPaths) {
  constexpr const char* kEntry =
      R"({"name":"a","path":"/a","size":1,"is_dir":false,"modified_at":2,"readonly":false})";
  // parent is left out here and null in entries_extra; both must be accepted. The unknown key x
  // holds an array, so skipping it means passing over a nested value.
  const std::string entries = std::string(R"({"path":"/","entries":[)") + kEntry + "]}";
  const std::string entries_extra =
      std::string(R"({"path":"/","parent":null,"x":[1],"entries":[)") + kEntry + "]}";
  // The two flags are the expected outcomes on the two paths. An entry may be an array of exactly
  // six values in field order, so five or seven fail, but ListDirectory refuses an array as its
  // payload. chunk_index takes integer literals up to 18446744073709551615; 1.0 and 1e3 are
  // refused although their values are whole. A known key given twice fails even when both values
  // agree.
  const PayloadCase cases[] = {
      {"DirectoryContents", entries.c_str(), true, true},
      {"DirectoryContents", entries_extra.c_str(), true, true},
      {"DirectoryContents", R"({"path":"/","entries":[["a","/a",1,false,2,false]]})", true, true},
      {"DirectoryContents", R"({"path":"/","entries":[["a","/a",1,false,2]]})", false, false},
      {"DirectoryContents", R"({"path":"/","entries":[["a","/a",1,false,2,false,0]]})", false,
       false},
      {"DirectoryContents",
       R"({"path":"/","entries":[{"name":"a","path":"/a","size":1,"is_dir":0,"modified_at":2,"readonly":false}]})",
       false, false},
      {"DirectoryContents", R"({"path":"/","entries":null})", false, false},
      {"DirectoryContents", R"({"path":"/","parent":5,"entries":[]})", false, false},
      {"DirectoryContents", R"({"path":"/"})", false, false},
      {"ListDirectory", R"(["/"])", false, false},
      {"ListDirectory", R"(null)", false, false},
      {"ListDirectory", R"("/")", false, false},
      {"ListDirectory", R"({"path":"/","path":"/"})", false, false},
      {"ListDirectory", R"({"path":null})", false, false},
      {"ChunkAck", R"({"transfer_id":"t","chunk_index":18446744073709551615})", true, true},
      {"ChunkAck", R"({"transfer_id":"t","chunk_index":18446744073709551616})", false, false},
      {"ChunkAck", R"({"transfer_id":"t","chunk_index":-1})", false, false},
      {"ChunkAck", R"({"transfer_id":"t","chunk_index":1.0})", false, false},
      {"ChunkAck", R"({"transfer_id":"t","chunk_index":1e3})", false, false},
      {"ChunkAck", R"({"transfer_id":"t","chunk_index":"1"})", false, false},
      {"Chunk", R"({"transfer_id":"t","chunk_index":0,"total_chunks":1})", false, false},
      {"Chunk",
       R"({"transfer_id":"t","transfer_id":"t","chunk_index":0,"total_chunks":1,"data_base64":""})",
       false, false},
      {"chunk", R"({"transfer_id":"t","chunk_index":0,"total_chunks":1,"data_base64":""})", false,
       false},
  };
  test::expect_both_paths(cases,
                          [](const std::string& t) { return parse_file_transfer_message(t); });
}

TEST(FileTransferMessage, ChunkDataUsesTheStrictDecoder) {
  struct Case {
    const char* b64;
    std::optional<std::vector<uint8_t>> bytes;
  };
  // Padding, alphabet and leftover bits all count. In /w== the characters stand for 63 and 48, or
  // 111111 110000: the first eight bits give 0xff and the four left over are zero. In /x== the
  // second is 49, so a leftover bit is set and the text is refused. The hyphen belongs to the
  // URL-safe alphabet, not this one.
  const Case cases[] = {
      {"", std::vector<uint8_t>{}},
      {"AAEC", std::vector<uint8_t>{0, 1, 2}},
      {"/w==", std::vector<uint8_t>{0xff}},
      {"/w", std::nullopt},
      {"/w===", std::nullopt},
      {"/x==", std::nullopt},
      {"A-EC", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_chunk_data(Chunk{"t", 0, 1, c.b64}), c.bytes) << c.b64;
  }
}

}  // namespace
}  // namespace tq::proto
