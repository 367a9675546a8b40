/*
 * Serves the page's embedded files to the web view. A request path is stripped of one trailing
 * slash, percent-decoded and stripped of one leading slash, then tried against a fixed series of
 * candidate keys, and the first key the table holds is unpacked from its brotli stream on every
 * lookup. The media type comes from the key's extension, or from whether the bytes are UTF-8. For
 * HTML keys, the configured content-security policy is parsed into directives, script-src and
 * style-src are completed with hash sources, and the directives are written back out. Nothing is
 * cached between calls; the table's spans are only read.
 */
#include "core/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "core/config.h"
#include "core/text.h"

namespace quorvane {

namespace {

// Size of both the chunk copied in from the packed span and the output buffer drained into out
// after each decoder step.
constexpr std::size_t kBufferSize = 4096;

// Feeds packed through the decoder in chunks of kBufferSize. Any stream that ends before the
// decoder reports success, whether truncated or corrupt, and a decoder that cannot be created, all
// give nullopt, which get passes on as a missing asset.
std::optional<std::string> unpack(std::span<const std::uint8_t> packed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  out.reserve(packed.size());
  std::array<std::uint8_t, kBufferSize> in_buf;
  std::array<std::uint8_t, kBufferSize> out_buf;
  std::size_t offset = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // A new chunk is loaded only on NEEDS_MORE_INPUT. On NEEDS_MORE_OUTPUT the loop calls the
    // decoder again with the remaining input and an emptied output buffer. For example, 10000
    // packed bytes are loaded as 4096, 4096 and 1808.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // All packed bytes are used up but the decoder still wants input, so result stays
      // NEEDS_MORE_INPUT and the function returns nullopt.
      if (offset == packed.size()) break;  // truncated stream
      avail_in = std::min(kBufferSize, packed.size() - offset);
      std::copy_n(packed.data() + offset, avail_in, in_buf.data());
      offset += avail_in;
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Keeps the out_buf.size() - avail_out bytes written by this step. After an error they are
    // appended too, but the whole result is then dropped.
    out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
  }
  // Destroyed before the result check, so the decoder instance is freed on both the success and
  // the failure path.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Media type by file extension; content that is not text falls back to octet-stream.
struct MimeType {
  std::string_view extension;
  std::string_view mime;
};
constexpr MimeType kMimeTypes[] = {
    {".html", "text/html"},      {".js", "text/javascript"}, {".css", "text/css"},
    {".png", "image/png"},       {".svg", "image/svg+xml"},  {".json", "application/json"},
    {".ico", "image/x-icon"},    {".txt", "text/plain"},
};

// The first matching extension wins. A key with no listed extension is typed by its bytes: UTF-8
// text gives text/plain, anything else gives octet-stream.
std::string mime_for(std::string_view key, std::string_view body) {
  for (const MimeType& m : kMimeTypes) {
    if (ends_with(key, m.extension)) return std::string(m.mime);
  }
  return is_utf8(body) ? "text/plain" : "application/octet-stream";
}

// Gives -1 for a character that is not a hex digit, so the caller can test both digits before
// decoding.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' followed by two hex digits becomes one byte, so "a%2Fb" gives "a/b" and "%zz" is kept as
// it is. The decoded bytes go through utf8_lossy before they are used as a key.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return utf8_lossy(out);
}

// The request path as an asset path: one trailing "/" off, decoded, one leading "/" off.
std::string asset_path(std::string_view request_path) {
  // The slash is removed before decoding, so "/docs/" and "/docs" give the same path, while an
  // encoded "%2F" is decoded afterwards and kept.
  if (ends_with(request_path, "/")) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // "/" traces as "" after the suffix is removed, "" after decoding, then "index.html".
  return path.empty() ? "index.html" : path;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on runs of whitespace; leading, trailing or repeated blanks produce no empty words.
std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

// Splits on ';'; in each segment the first word is the name and the rest are its sources. Blank
// segments such as ";;" or a trailing ';' are skipped. Looping while start <= size also parses the
// text after the last ';'.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::vector<std::string> words = split_blanks(policy.substr(start, end - start));
    if (!words.empty()) {
      Directive d{words.front(), {words.begin() + 1, words.end()}};
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  return directives;
}

void add_hash_sources(std::vector<Directive>& directives, std::string_view name,
                      const std::vector<std::string>& hashes) {
  // With no hashes the directives are left exactly as configured, even when the named directive is
  // absent.
  if (hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    it = directives.end() - 1;
  }
  // Adds 'self' once ahead of the hashes, so a directive created here still admits the page's own
  // files. For example, with no configured script-src the result is "script-src 'self'
  // 'sha256-…'".
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.push_back("'self'");
  }
  it->sources.insert(it->sources.end(), hashes.begin(), hashes.end());
}

}  // namespace

// Linear search on the exact key, with a fresh unpack on every call.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  for (const PackedAsset& a : assets_) {
    if (a.key == key) return unpack(a.packed);
  }
  return std::nullopt;
}

std::vector<std::string> AssetTable::hashes(std::string_view key) const {
  // Global script hashes come first, then the sources of every page entry with this key, so
  // duplicate entries all contribute.
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  for (const PageHashes& p : page_hashes_) {
    if (p.key == key) out.insert(out.end(), p.sources.begin(), p.sources.end());
  }
  return out;
}

// Only the first directive of each name is extended. The output is rejoined with "; " and single
// spaces. For example, "default-src 'self';style-src 'self'" with hash h gives "default-src
// 'self'; style-src 'self'; script-src 'self' h".
std::string compose_policy(std::string_view configured, const std::vector<std::string>& script_hashes,
                           const std::vector<std::string>& style_hashes) {
  std::vector<Directive> directives = parse_policy(configured);
  add_hash_sources(directives, "script-src", script_hashes);
  add_hash_sources(directives, "style-src", style_hashes);
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += " " + s;
  }
  return out;
}

std::optional<AssetResponse> serve_asset(const HostConfig& config, std::string_view request_path) {
  const std::string path = asset_path(request_path);
  // For "/settings" the tries are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html", so unknown paths fall back to the index page. The result is nullopt only when
  // that page too is missing or fails to unpack.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    std::optional<std::string> body = config.assets.get(key);
    if (!body) continue;
    // The mime field starts empty and is filled next, because mime_for needs the unpacked body.
    AssetResponse r{key, std::move(*body), "", std::nullopt};
    r.mime = mime_for(key, r.body);
    if (ends_with(key, ".html")) {
      // Hash sources all come from scripts here: the page has no inline style.
      r.policy = compose_policy(config.policy, config.assets.hashes(key), {});
    }
    return r;
  }
  return std::nullopt;
}

}  // namespace quorvane
