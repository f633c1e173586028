// Multi-page PCX: a table of page offsets followed by complete PCX images. Only the
// first page is read; a written file holds one page.
#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/CodecSupport.h"

namespace codecs {
namespace {
constexpr uint32_t kDcxMagic = 987654321;
constexpr int kMaxPages = 1023;  // the table has room for 1023 offsets and a zero
}  // namespace

bool ReadDcx(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  ByteReader r(in.data, in.size);
  if (r.u32le() != kDcxMagic || !r.ok()) {
    error = QStringLiteral("Not a DCX file");
    return false;
  }
  const uint32_t first = r.u32le();
  if (!r.ok() || first == 0) {
    error = QStringLiteral("DCX file without pages");
    return false;
  }
  if (first < 8 || first >= in.size) {
    error = QStringLiteral("DCX page offset outside the file");
    return false;
  }
  // The page ends where the next page starts, or at the end of the file.
  size_t end = in.size;
  const uint32_t next = r.u32le();
  if (r.ok() && next > first && next < in.size) end = next;
  CodecInput page{in.path, in.data + first, end - first};
  return ReadPcx(page, image, params, error);
}

bool WriteDcx(const QString& path, const ImageBuffer& image, ImageParams& params,
              QString& error) {
  ByteWriter out;
  out.u32le(kDcxMagic);
  const uint32_t pageOffset = 4 + 4 * (kMaxPages + 1);
  out.u32le(pageOffset);
  out.fill(4 * kMaxPages, 0);
  if (!EncodePcx(image, params, out, error)) return false;
  return SaveBytes(path, out.buffer(), error);
}

}  // namespace codecs
