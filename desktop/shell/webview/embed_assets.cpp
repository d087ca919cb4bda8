// Build step: compresses every file of the web interface's build folder with Brotli and writes
// the asset table the program serves from memory.
//   embed_assets <dist folder> <output folder>

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "desktop/shell/webview/content_type.hpp"

namespace fs = std::filesystem;

// Each file is read, compressed, written out as a numbered blob, and given an assembler block and
// a table row. The generated source is gathered in memory and written last.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <dist> <out>\n";
    return 2;
  }
  fs::path dist = argv[1], out = argv[2];
  fs::create_directories(out);
  std::vector<fs::path> files;
  std::error_code ec;
  // Without a dist folder the list stays empty, and the program still generates a source with an
  // empty table.
  if (fs::is_directory(dist, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  // Directory iteration has no set order; sorting gives the same files the same numbers on each
  // run.
  std::sort(files.begin(), files.end());
  std::ostringstream cpp;
  cpp << "#include \"desktop/shell/webview/assets.hpp\"\n\n";
  std::ostringstream table;
  size_t n = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::string packed(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    // Holds the buffer's capacity going in and the compressed length coming out, hence the resize
    // below.
    size_t size = packed.size();
    if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(packed.data()))) {
      std::cerr << "cannot compress " << f << "\n";
      return 1;
    }
    packed.resize(size);
    fs::path blob = out / ("asset" + std::to_string(n) + ".br");
    std::ofstream(blob, std::ios::binary) << packed;
    // The file js/a.js under dist gets the key /js/a.js, with forward slashes on any system.
    std::string key = "/" + fs::relative(f, dist).generic_string();
    // The assembler copies the blob in between two labels, whose distance is the size in the
    // table. The path is absolute so that it does not depend on the compiler's working folder.
    cpp << "asm(\".section .rodata\\n.global qv_asset" << n << "\\nqv_asset" << n
        << ":\\n.incbin \\\"" << fs::absolute(blob).string() << "\\\"\\nqv_asset" << n
        << "_end:\\n.global qv_asset" << n << "_end\\n.previous\\n\");\n";
    cpp << "extern \"C\" const char qv_asset" << n << "[], qv_asset" << n << "_end[];\n";
    table << "    {\"" << key << "\", \"" << desktop::webview::content_type_for(key)
          << "\", {qv_asset" << n << ", size_t(qv_asset" << n << "_end - qv_asset" << n << ")}},\n";
    ++n;
  }
  cpp << "\nnamespace desktop::webview {\nstd::span<const EmbeddedAsset> embedded_assets() {\n";
  // C++ has no zero-length arrays, so an empty table needs its own return.
  if (n == 0) {
    cpp << "  return {};\n";
  } else {
    cpp << "  static const EmbeddedAsset kAssets[] = {\n"
        << table.str() << "  };\n  return kAssets;\n";
  }
  cpp << "}\n}  // namespace desktop::webview\n";
  std::string text = cpp.str();
  fs::path target = out / "embedded_assets.cpp";
  // A target that does not exist yet reads as empty, which differs from the generated text, so it
  // gets written.
  std::ifstream old(target, std::ios::binary);
  std::string previous((std::istreambuf_iterator<char>(old)), {});
  if (previous != text) std::ofstream(target, std::ios::binary) << text;
  return 0;
}
