// The embedded page files: a table from key ("/index.html") to Brotli-compressed bytes, and the
// serving rules the window shell follows when its web view asks for a path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

struct EmbeddedFile {
  const char* key;  // the file's path from the page's root, with a leading "/"
  const uint8_t* brotli;
  size_t brotli_size;
  size_t size;  // decompressed
};

struct EmbeddedFiles {
  const EmbeddedFile* files;
  size_t count;
  const EmbeddedFile* find(std::string_view key) const;
};

// The table the build wrote from the page's files.
EmbeddedFiles embedded_page_files();

struct ServedFile {
  std::string key;
  std::string content_type;
  std::vector<uint8_t> bytes;
};

// The entry a request path names: "" or "/" the document; else the path, the path + ".html",
// the path + "/index.html", and last the document. Nullptr only when the table lacks the document.
const EmbeddedFile* lookup_asset(const EmbeddedFiles& files, std::string_view path);

// The content type of a key by its extension, else by its first bytes.
std::string content_type_for(std::string_view key, const std::vector<uint8_t>& bytes);

// Decompresses one entry; none when its bytes do not decode to its recorded size.
std::optional<std::vector<uint8_t>> decompress(const EmbeddedFile& file);

// lookup_asset, decompress and content_type_for together.
std::optional<ServedFile> serve_asset(const EmbeddedFiles& files, std::string_view path);

}  // namespace norvo
