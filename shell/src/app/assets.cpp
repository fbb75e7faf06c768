#include "assets.h"

#include <brotli/decode.h>

#include <cstring>

namespace norvo {

const EmbeddedFile* EmbeddedFiles::find(std::string_view key) const {
  for (size_t i = 0; i < count; ++i) {
    if (key == files[i].key) return &files[i];
  }
  return nullptr;
}

const EmbeddedFile* lookup_asset(const EmbeddedFiles& files, std::string_view path) {
  std::string p(path);
  if (p.empty() || p == "/") return files.find("/index.html");
  if (p.front() != '/') p.insert(p.begin(), '/');
  for (const std::string& key : {p, p + ".html", p + "/index.html"}) {
    if (const auto* f = files.find(key)) return f;
  }
  return files.find("/index.html");
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool begins(const std::vector<uint8_t>& b, std::initializer_list<uint8_t> magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.begin(), magic.size()) == 0;
}

}  // namespace

std::string content_type_for(std::string_view key, const std::vector<uint8_t>& bytes) {
  static const std::pair<const char*, const char*> kByExtension[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".json", "application/json"},
      {".ttf", "font/ttf"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kByExtension) {
    if (ends_with(key, ext)) return type;
  }
  // No known extension (the decoder's licence texts, for one): by the first bytes.
  if (begins(bytes, {0x00, 0x61, 0x73, 0x6d})) return "application/wasm";
  if (begins(bytes, {0x89, 'P', 'N', 'G'})) return "image/png";
  if (begins(bytes, {'w', 'O', 'F', '2'})) return "font/woff2";
  if (begins(bytes, {'<', '!', 'D', 'O', 'C'}) || begins(bytes, {'<', 'h', 't', 'm', 'l'})) {
    return "text/html; charset=utf-8";
  }
  for (uint8_t b : bytes) {
    if (b < 0x09 || (b > 0x0D && b < 0x20 && b != 0x1B)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::optional<std::vector<uint8_t>> decompress(const EmbeddedFile& file) {
  std::vector<uint8_t> out(file.size);
  size_t decoded = out.size();
  if (BrotliDecoderDecompress(file.brotli_size, file.brotli, &decoded, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file.size) {
    return std::nullopt;
  }
  return out;
}

std::optional<ServedFile> serve_asset(const EmbeddedFiles& files, std::string_view path) {
  const EmbeddedFile* file = lookup_asset(files, path);
  if (file == nullptr) return std::nullopt;
  auto bytes = decompress(*file);
  if (!bytes) return std::nullopt;
  ServedFile served{file->key, content_type_for(file->key, *bytes), std::move(*bytes)};
  return served;
}

}  // namespace norvo
