// Build step: lists every file under the page's folder, compresses each with Brotli, writes the
// compressed bytes beside the output and a C++ table that includes them. Run by the build whenever
// a file of the folder changes, so the table always holds exactly what the page build wrote.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

static std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed <page folder> <output .cpp>\n";
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const fs::path out_cpp = argv[2];
  const fs::path blobs = out_cpp.parent_path() / "embedded";
  if (!fs::is_directory(root)) {
    std::cerr << "embed: no page folder at " << root << "\n";
    return 1;
  }
  fs::create_directories(blobs);
  std::vector<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) keys.push_back("/" + fs::relative(entry.path(), root).generic_string());
  }
  std::sort(keys.begin(), keys.end());
  if (std::find(keys.begin(), keys.end(), "/index.html") == keys.end()) {
    std::cerr << "embed: " << root << " holds no index.html\n";
    return 1;
  }

  std::string table, asm_text;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto bytes = read_all(root / keys[i].substr(1));
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::vector<uint8_t> packed(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               bytes.data(), &size, packed.data())) {
      std::cerr << "embed: could not compress " << keys[i] << "\n";
      return 1;
    }
    const fs::path blob = blobs / ("file" + std::to_string(i) + ".br");
    std::ofstream(blob, std::ios::binary).write(reinterpret_cast<const char*>(packed.data()), size);
    const std::string sym = "norvo_embedded_" + std::to_string(i);
    asm_text += "  \".section .rodata\\n.balign 16\\n.global " + sym + "\\n" + sym + ":\\n.incbin \\\"" +
                escape(escape(fs::absolute(blob).string())) + "\\\"\\n.global " + sym + "_end\\n" + sym +
                "_end:\\n.previous\\n\"\n";
    table += "  {\"" + escape(keys[i]) + "\", " + sym + ", static_cast<size_t>(" + sym + "_end - " + sym +
             "), " + std::to_string(bytes.size()) + "u},\n";
  }
  std::string decls;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string sym = "norvo_embedded_" + std::to_string(i);
    decls += "extern \"C\" const uint8_t " + sym + "[];\nextern \"C\" const uint8_t " + sym + "_end[];\n";
  }
  std::ofstream out(out_cpp);
  out << "// Written by the build from the page's files; do not edit.\n"
      << "#include \"assets.h\"\n\n"
      << "__asm__(\n" << asm_text << ");\n\n"
      << decls << "\nnamespace norvo {\nnamespace {\nconst EmbeddedFile kFiles[] = {\n" << table
      << "};\n}  // namespace\n\nEmbeddedFiles embedded_page_files() { return {kFiles, " << keys.size()
      << "}; }\n\n}  // namespace norvo\n";
  std::cout << "embedded " << keys.size() << " files from " << root.string() << "\n";
  return 0;
}
