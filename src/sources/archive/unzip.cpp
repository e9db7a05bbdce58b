// The text of a downloaded archive file's first ZIP member. libzip reads the
// central directory and the local header from memory; a DEFLATE member is
// taken raw and inflated by libdeflate into a buffer of the declared size,
// so neither an honest nor a lying size can grow memory past the cap.
#include <libdeflate.h>
#include <zip.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "sources/archive/archive.hpp"

namespace kavora::sources::archive {
namespace {

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

// Valid UTF-8 (no overlongs, surrogates or code points past U+10FFFF);
// ASCII 32 or 8 bytes at a time.
bool valid_utf8(const unsigned char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    if (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct InflaterFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread, kept for the thread's life (its tables are
// some tens of kilobytes, built once).
libdeflate_decompressor* inflater() {
  thread_local std::unique_ptr<libdeflate_decompressor, InflaterFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

Result<std::string, std::string> unzip_single(std::string_view bytes, std::uint64_t max_inflated) {
  // libzip takes nothing at all for a new, empty archive; a body is not one.
  if (bytes.empty()) return Err(fmt::format("not a readable zip: {}", zip_error_text(ZIP_ER_NOZIP)));
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    std::string s = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Err(fmt::format("not a readable zip: {}", s));
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    zip_source_free(src);
    std::string s = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Err(fmt::format("not a readable zip: {}", s));
  }
  zip_error_fini(&err);
  if (zip_get_num_entries(za.get(), 0) <= 0) return Err(std::string("zip archive is empty"));

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za.get(), 0, 0, &st) != 0)
    return Err(fmt::format("reading zip entry: {}", zip_strerror(za.get())));
  constexpr zip_uint64_t kNeed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
  if ((st.valid & kNeed) != kNeed) return Err(fmt::format("reading zip entry: {}", zip_error_text(ZIP_ER_INCONS)));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE)
    return Err(fmt::format("reading zip entry: {}", zip_error_text(ZIP_ER_ENCRNOTSUPP)));
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
    return Err(fmt::format("reading zip entry: {}", zip_error_text(ZIP_ER_COMPNOTSUPP)));
  if (st.size > max_inflated) return Err(fmt::format("zip entry larger than {} bytes", max_inflated));
  // The compressed data lies inside the body, so it cannot be larger.
  if (st.comp_size > bytes.size()) return Err(fmt::format("reading zip entry: {}", zip_error_text(ZIP_ER_INCONS)));

  // Opening checks the local header against the central directory.
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za.get(), 0, ZIP_FL_COMPRESSED));
  if (!f) return Err(fmt::format("reading zip entry: {}", zip_strerror(za.get())));
  std::string packed(static_cast<std::size_t>(st.comp_size), '\0');
  const zip_int64_t got = zip_fread(f.get(), packed.data(), st.comp_size);
  if (got < 0) return Err(fmt::format("decompressing zip entry: {}", zip_file_strerror(f.get())));
  if (static_cast<zip_uint64_t>(got) != st.comp_size)
    return Err(fmt::format("decompressing zip entry: {}", zip_error_text(ZIP_ER_EOF)));
  f.reset();

  std::string text;
  if (st.comp_method == ZIP_CM_STORE) {
    if (st.comp_size != st.size) return Err(fmt::format("decompressing zip entry: {}", zip_error_text(ZIP_ER_INCONS)));
    text = std::move(packed);
  } else {
    text.resize(static_cast<std::size_t>(st.size));
    std::size_t out = 0;
    const libdeflate_result r =
        libdeflate_deflate_decompress(inflater(), packed.data(), packed.size(), text.data(), text.size(), &out);
    packed = std::string();
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE)
      return Err(fmt::format("decompressing zip entry: the data inflates past its declared size of {} bytes", st.size));
    if (r != LIBDEFLATE_SUCCESS) return Err(std::string("decompressing zip entry: corrupt deflate data"));
    if (out != text.size())
      return Err(
          fmt::format("decompressing zip entry: the data inflates to {} bytes, not its declared {}", out, st.size));
  }
  const std::uint32_t crc = libdeflate_crc32(0, text.data(), text.size());
  // The checksum is met at the member's end, before the text is looked at.
  if (crc != st.crc) return Err(std::string("decompressing zip entry: Invalid checksum"));
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size()))
    return Err(std::string("decompressing zip entry: stream did not contain valid UTF-8"));
  return text;
}

}  // namespace kavora::sources::archive
