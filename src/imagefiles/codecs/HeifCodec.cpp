// HEIC/HEIF through libheif: the primary image (8 or more bits per channel, reduced to 8),
// its alpha, and the rotation and mirror properties applied as the format requires. The
// information read takes size (after those transformations), depth, alpha, ICC, EXIF and
// XMP from the container without decoding pixels. The writer encodes with libheif's HEVC
// encoder.
#include <libheif/heif.h>

#include <QFile>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "imagefiles/codecs/Codec.h"
#include "imaging/ImageOps.h"

namespace {

struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct EncoderDeleter {
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
using ContextPtr = std::unique_ptr<heif_context, ContextDeleter>;
using HandlePtr = std::unique_ptr<heif_image_handle, HandleDeleter>;
using HeifImagePtr = std::unique_ptr<heif_image, ImageDeleter>;
using EncoderPtr = std::unique_ptr<heif_encoder, EncoderDeleter>;

// Returns true and sets error to "HEIF: <what>: <libheif message>" when err carries a failure. On
// success it returns false and leaves error untouched, so callers can put it straight into an if.
bool Failed(const heif_error& err, const char* what, QString& error) {
  if (err.code == heif_error_Ok) return false;
  error = QStringLiteral("HEIF: %1: %2")
              .arg(QString::fromLatin1(what),
                   QString::fromUtf8(err.message ? err.message : "unknown error"));
  return true;
}

// Reads four bytes as one big-endian unsigned value; the caller must make sure that four bytes are
// readable.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// An EXIF item starts with a 4-byte offset to the TIFF header; some writers also put
// "Exif\0\0" there. Returns the TIFF-structured block, or an empty array when it is damaged.
QByteArray TiffFromExifItem(const QByteArray& item) {
  // The 4-byte offset field itself must be present.
  if (item.size() < 4) return {};
  const uint32_t offset = Be32(reinterpret_cast<const uint8_t*>(item.constData()));
  // The offset must point inside the item, and comparing against size - 4 keeps 4 + offset from
  // overflowing. Example: a 100-byte item with offset 6 yields mid(10), which is 90 bytes; with
  // offset 97 the item is rejected.
  if (offset > uint32_t(item.size() - 4)) return {};
  QByteArray tiff = item.mid(4 + qsizetype(offset));
  // The "Exif\0\0" prefix is stripped wherever the offset leads, including offset 0.
  if (tiff.startsWith(QByteArray("Exif\0\0", 6))) tiff.remove(0, 6);
  // Only a block that opens with a little-endian or big-endian TIFF header is kept. Anything else
  // returns empty, so no EXIF is stored.
  if (!tiff.startsWith("II*") && !tiff.startsWith("MM\0*")) return {};
  return tiff;
}

// The decoded pixels are already turned by the container's rotation and mirror properties,
// which take precedence over EXIF: the IFD0 Orientation entry is set to 1 so that nothing
// turns the picture a second time.
void ResetExifOrientation(QByteArray& tiff) {
  // Eight bytes hold the byte-order mark, the magic number and the IFD0 offset read below.
  const qsizetype n = tiff.size();
  if (n < 8) return;
  auto* d = reinterpret_cast<uint8_t*>(tiff.data());
  // The first byte gives the byte order: 'I' means little-endian, anything else big-endian. Both
  // helpers read through this flag.
  const bool le = d[0] == 'I';
  auto u16 = [&](qsizetype at) -> uint32_t {
    return le ? uint32_t(d[at] | (d[at + 1] << 8)) : uint32_t((d[at] << 8) | d[at + 1]);
  };
  auto u32 = [&](qsizetype at) -> uint32_t {
    return le ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
  };
  const uint32_t ifd = u32(4);
  // IFD0 must lie inside the block with room for its 2-byte entry count; otherwise nothing is
  // changed.
  if (ifd > uint32_t(n) || uint32_t(n) - ifd < 2) return;
  const uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry is 12 bytes and follows the count. The 64-bit arithmetic keeps a huge count from
    // wrapping, and the loop stops at the first entry that would run past the end.
    const uint64_t entry = uint64_t(ifd) + 2 + uint64_t(i) * 12;
    if (entry + 12 > uint64_t(n)) return;
    const qsizetype e = qsizetype(entry);
    if (u16(e) == 0x0112 && u16(e + 2) == 3) {  // Orientation, SHORT
      // A SHORT value sits in the first two bytes of the value field at entry offset 8. Writing 1
      // in the block's byte order gives bytes 01 00 for little-endian and 00 01 for big-endian.
      // Orientation entries of another type are left alone.
      d[e + 8] = le ? 1 : 0;
      d[e + 9] = le ? 0 : 1;
      return;
    }
  }
}

// Fills IccProfile, Exif and Xmp from the handle without decoding pixels. Each is left as it was
// when absent or unreadable.
void ReadMetadata(const heif_image_handle* handle, ImageParams& params) {
  const size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle);
  // Profiles of 1 GiB or more are ignored, which also keeps the buffer size within qsizetype.
  if (iccSize > 0 && iccSize < (size_t(1) << 30)) {
    QByteArray icc(qsizetype(iccSize), '\0');
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
      params.IccProfile = icc;
  }
  // A null type filter counts every metadata block; more than 4096 blocks is treated the same as
  // none.
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  if (count <= 0 || count > 4096) return;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  // Only the number of IDs actually returned is walked, which may be fewer than count.
  const int got = heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
  for (int i = 0; i < got; ++i) {
    const char* type = heif_image_handle_get_metadata_type(handle, ids[size_t(i)]);
    const char* content = heif_image_handle_get_metadata_content_type(handle, ids[size_t(i)]);
    // EXIF is recognised by its item type and XMP by its content type.
    const bool isExif = type && std::strcmp(type, "Exif") == 0;
    const bool isXmp = content && std::strcmp(content, "application/rdf+xml") == 0;
    if (!isExif && !isXmp) continue;
    // Once Exif or Xmp holds data, further blocks of that kind are skipped, so the first readable
    // one is kept. An EXIF item that TiffFromExifItem rejects leaves Exif empty, so a later EXIF
    // item is still tried.
    if ((isExif && !params.Exif.isEmpty()) || (isXmp && !params.Xmp.isEmpty())) continue;
    const size_t size = heif_image_handle_get_metadata_size(handle, ids[size_t(i)]);
    if (size == 0 || size >= (size_t(1) << 30)) continue;
    QByteArray block(qsizetype(size), '\0');
    if (heif_image_handle_get_metadata(handle, ids[size_t(i)], block.data()).code != heif_error_Ok)
      continue;
    if (isExif) {
      // Exif stores the bare TIFF block with its Orientation reset to 1. A damaged item yields an
      // empty array, on which ResetExifOrientation does nothing because it has fewer than 8 bytes.
      params.Exif = TiffFromExifItem(block);
      ResetExifOrientation(params.Exif);
    } else {
      params.Xmp = block;
    }
  }
}

// 8 bits from a deep sample, rounded.
inline uint8_t To8(uint32_t v, uint32_t maxValue) {
  // Clamps v to maxValue and then scales it to 0..255, rounding to nearest. Example with 10 bits
  // (maxValue 1023): v = 512 gives (512*255 + 511) / 1023 = 128, and v = 1023 gives 255. maxValue
  // must not be zero.
  return uint8_t((std::min(v, maxValue) * 255u + maxValue / 2) / maxValue);
}

}  // namespace

namespace codecs {

// Builds the version text from the libheif version reported at run time.
QString HEIFLibraryVersion() {
  return QStringLiteral("libheif %1").arg(QString::fromLatin1(heif_get_version()));
}

bool ReadHEIF(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  // Inputs under 12 bytes or over four times INT32_MAX are rejected before libheif sees them; both
  // get the same message.
  if (!in.data || in.size < 12 || in.size > size_t(INT32_MAX) * 4) {
    error = QStringLiteral("HEIF: the file is too short");
    return false;
  }
  ContextPtr ctx(heif_context_alloc());
  if (!ctx) {
    error = QStringLiteral("HEIF: out of memory");
    return false;
  }
  // The limit is set on the context before the file is parsed, so libheif itself refuses images
  // beyond it.
  heif_context_set_maximum_image_size_limit(ctx.get(), 1 << 16);
  // The without_copy variant reads in.data in place, so the input must stay valid until ctx is
  // freed when this function returns.
  if (Failed(heif_context_read_from_memory_without_copy(ctx.get(), in.data, in.size, nullptr),
             "cannot read the file", error))
    return false;
  heif_image_handle* rawHandle = nullptr;
  if (Failed(heif_context_get_primary_image_handle(ctx.get(), &rawHandle), "no primary image",
             error))
    return false;
  // The handle gains an owner only after the call succeeds; on failure rawHandle is still null and
  // nothing needs releasing.
  HandlePtr handle(rawHandle);
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  if (!CheckDimensions(width, height, error)) return false;
  const bool hasAlpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  // A non-positive bit depth is stored as 8 in params. It also makes deep false below, so the
  // 8-bit path is taken.
  const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());

  // The current size and the original size both take the handle's size.
  params.Width = params.OriginalWidth = width;
  params.Height = params.OriginalHeight = height;
  params.BitsPerSample = bits > 0 ? bits : 8;
  params.SamplesPerPixel = hasAlpha ? 4 : 3;
  ReadMetadata(handle.get(), params);
  // With no target buffer only the information above is wanted, and no pixels are decoded.
  if (!image) return true;

  const bool deep = bits > 8;
  // Samples deeper than 8 bits are requested as 16-bit little-endian interleaved values, which the
  // deep loop reads low byte first.
  const heif_chroma chroma =
      deep ? (hasAlpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (hasAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  // Decoding threads follow the run's thread budget, with at least one.
  heif_context_set_max_decoding_threads(ctx.get(), std::max(1, ImageOps::ThreadBudget()));
  heif_image* rawImage = nullptr;
  if (Failed(heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, nullptr),
             "cannot decode the image", error))
    return false;
  HeifImagePtr decoded(rawImage);
  // The decoded size is what the pixels have; it must agree with what was announced.
  const int dw = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int dh = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  const int channels = hasAlpha ? 4 : 3;
  const int bytesPerSample = deep ? 2 : 1;
  // Rows are read through the returned stride. A null plane, a size that differs from the handle,
  // or a stride shorter than one row of samples would read out of bounds, so each one fails.
  // Example: a 100-pixel RGBA row at 16 bits needs a stride of at least 800.
  if (!plane || dw != width || dh != height ||
      int64_t(stride) < int64_t(width) * channels * bytesPerSample) {
    error = QStringLiteral("HEIF: the decoded image does not match its header");
    return false;
  }
  const int planeBits = heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved);
  // Deep samples are scaled against the plane's own bit range, clamped to 9..16 bits; 10-bit data
  // gives maxValue 1023. 8-bit samples are copied without scaling.
  const uint32_t maxValue = deep ? ((1u << std::clamp(planeBits, 9, 16)) - 1u) : 255u;

  // Pixels are built in local buffers and reach image only after full success, so a failure leaves
  // the caller's image as it was.
  ImageBuffer out;
  if (!out.Allocate(width, height, PixelFormat::Rgb24)) {
    error = QStringLiteral("HEIF: out of memory for %1 x %2 pixels").arg(width).arg(height);
    return false;
  }
  ImageBuffer alpha;
  if (hasAlpha && !alpha.Allocate(width, height, PixelFormat::Gray8)) {
    error = QStringLiteral("HEIF: out of memory for %1 x %2 pixels").arg(width).arg(height);
    return false;
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = plane + size_t(y) * size_t(stride);
    uint8_t* d = out.Row(y);
    uint8_t* a = hasAlpha ? alpha.Row(y) : nullptr;
    if (!deep) {
      // Rgb24 rows hold blue, green, red while libheif delivers red, green, blue, so the first and
      // third samples swap. Alpha goes to the separate Gray8 plane.
      for (int x = 0; x < width; ++x, s += channels, d += 3) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        if (a) a[x] = s[3];
      }
    } else {
      for (int x = 0; x < width; ++x, s += 2 * channels, d += 3) {
        // Each 16-bit sample is assembled low byte first and reduced to 8 bits with To8.
        auto v = [&](int c) { return To8(uint32_t(s[2 * c] | (s[2 * c + 1] << 8)), maxValue); };
        d[0] = v(2);
        d[1] = v(1);
        d[2] = v(0);
        if (a) a[x] = v(3);
      }
    }
  }
  // The alpha plane is attached only when the handle reports one, and SyncAlphaFull runs after it
  // is attached.
  if (hasAlpha) {
    out.SetAlphaChannel(std::move(alpha));
    out.SyncAlphaFull();
  }
  image->Swap(out);
  return true;
}

bool WriteHEIF(const QString& path, const ImageBuffer& source, ImageParams& params, QString& error) {
  if (source.IsEmpty()) {
    error = QStringLiteral("HEIF: empty image");
    return false;
  }
  // The encoder is checked before any work, so a libheif without HEVC encoding fails with its own
  // message.
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) {
    error = QStringLiteral("HEIF: this libheif has no HEVC encoder; HEIC files cannot be written");
    return false;
  }
  // The conversion runs on a copy, so source stays as it was.
  ImageBuffer rgb(source);
  rgb.ConvertToRgb24();
  const int width = rgb.Width(), height = rgb.Height();
  // Alpha is written only when the image has actual transparency; an image that is entirely opaque
  // is written as RGB.
  const bool hasAlpha = rgb.HasTransparency();

  ContextPtr ctx(heif_context_alloc());
  if (!ctx) {
    error = QStringLiteral("HEIF: out of memory");
    return false;
  }
  heif_encoder* rawEncoder = nullptr;
  if (Failed(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder),
             "no HEVC encoder", error))
    return false;
  EncoderPtr encoder(rawEncoder);
  // HEICQuality is clamped to 0..100 before it becomes the lossy quality.
  if (Failed(heif_encoder_set_lossy_quality(encoder.get(), std::clamp(params.HEICQuality, 0, 100)),
             "cannot set the quality", error))
    return false;
  // The encoder's worker threads stay within the run's budget. Older x265 builds do not
  // know every option, so a refusal here is not an error.
  const QByteArray pools = QByteArray::number(std::max(1, ImageOps::ThreadBudget()));
  heif_encoder_set_parameter_string(encoder.get(), "x265:pools", pools.constData());
  heif_encoder_set_parameter_string(encoder.get(), "x265:frame-threads", "1");

  heif_image* rawImage = nullptr;
  if (Failed(heif_image_create(width, height, heif_colorspace_RGB,
                               hasAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                               &rawImage),
             "cannot create the image", error))
    return false;
  HeifImagePtr img(rawImage);
  // One interleaved 8-bit plane holds every channel at the image size. Its stride is asked for
  // below rather than assumed.
  if (Failed(heif_image_add_plane(img.get(), heif_channel_interleaved, width, height, 8),
             "out of memory", error))
    return false;
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(img.get(), heif_channel_interleaved, &stride);
  if (!plane) {
    error = QStringLiteral("HEIF: out of memory");
    return false;
  }
  const int channels = hasAlpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = rgb.Row(y);
    uint8_t* d = plane + size_t(y) * size_t(stride);
    // This reverses the reader's swap: blue-first rows become red, green, blue, and alpha is read
    // per pixel from the image's alpha.
    for (int x = 0; x < width; ++x, s += 3, d += channels) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      if (hasAlpha) d[3] = rgb.AlphaAt(x, y);
    }
  }
  // The ICC profile is attached to the image before encoding, with type "prof"; an empty profile
  // stores nothing.
  if (!params.IccProfile.isEmpty() &&
      Failed(heif_image_set_raw_color_profile(img.get(), "prof", params.IccProfile.constData(),
                                              size_t(params.IccProfile.size())),
             "cannot store the ICC profile", error))
    return false;

  heif_image_handle* rawHandle = nullptr;
  // Encoding returns the handle that the EXIF and XMP calls attach to, so metadata can only be
  // added after this step.
  if (Failed(heif_context_encode_image(ctx.get(), img.get(), encoder.get(), nullptr, &rawHandle),
             "cannot encode the image", error))
    return false;
  HandlePtr handle(rawHandle);
  if (!params.Exif.isEmpty() &&
      Failed(heif_context_add_exif_metadata(ctx.get(), handle.get(), params.Exif.constData(),
                                            int(params.Exif.size())),
             "cannot store EXIF", error))
    return false;
  if (!params.Xmp.isEmpty() &&
      Failed(heif_context_add_XMP_metadata(ctx.get(), handle.get(), params.Xmp.constData(),
                                           int(params.Xmp.size())),
             "cannot store XMP", error))
    return false;
  // QFile::encodeName gives the path in the local file-system encoding that libheif's char*
  // interface takes.
  if (Failed(heif_context_write_to_file(ctx.get(), QFile::encodeName(path).constData()),
             "cannot write the file", error))
    return false;
  return true;
}

}  // namespace codecs
