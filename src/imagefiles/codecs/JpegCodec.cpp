// JPEG reader and writer through libjpeg.
//
// libjpeg reports fatal errors through error_exit, which must not return: we longjmp back
// into the function that called setjmp (see JpegCommon.h). Those functions hold only plain
// data between the setjmp and the library calls (no objects with destructors), and every
// C++ object they need is created by their callers beforehand.
#include <QDir>
#include <QFile>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "imagefiles/Metadata.h"
#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/JpegCmyk.h"
#include "imagefiles/codecs/JpegCommon.h"

namespace codecs {
namespace {

// ---------------------------------------------------------------------------------------
// Reading.

// Decodes all rows into `image` (Rgb24 of the header's size). `cmykRow` holds 4 x width
// bytes for CMYK/YCCK sources. False on a fatal error or when the data ended early.
bool DecodePixels(JpegDecoder& d, ImageBuffer* image, uint8_t* cmykRow, bool cmyk, bool inverted) {
  // A nonzero return means error_exit jumped back here after a fatal library error. The message is
  // left in d.err for the caller.
  if (setjmp(d.err.jump)) return false;
  // The library writes non-CMYK output as B, G, R bytes, the order the writer's JCS_EXT_BGR input
  // expects from Rgb24 rows. CMYK and YCCK sources come out as four channels and are converted by
  // CmykRowToBgr.
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  // Full size, because the image was allocated at the header's width and height.
  d.cinfo.scale_num = d.cinfo.scale_denom = 1;
  jpeg_start_decompress(&d.cinfo);
  const int width = int(d.cinfo.output_width);
  if (!cmyk) {
    // Straight into the image's rows, a whole row group (or more) per call: the library
    // then colour-converts and upsamples directly into our rows without its spare buffer.
    constexpr int kRowsPerCall = 16;
    JSAMPROW rows[kRowsPerCall];
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
      const int y = int(d.cinfo.output_scanline);
      // This clamps the last group, so a height of 40 reads 16, 16 and then 8 rows. A call may
      // return fewer rows than asked; the loop resumes from output_scanline.
      const int count = std::min(kRowsPerCall, int(d.cinfo.output_height) - y);
      for (int i = 0; i < count; ++i) rows[i] = image->Row(y + i);
      if (jpeg_read_scanlines(&d.cinfo, rows, JDIMENSION(count)) == 0) return false;
    }
  }
  // After the non-CMYK loop output_scanline already equals output_height, so this loop only runs
  // for CMYK and YCCK sources, one row at a time through cmykRow.
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    uint8_t* out = image->Row(int(d.cinfo.output_scanline));
    JSAMPROW row = cmykRow;
    if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) return false;
    CmykRowToBgr(cmykRow, out, width, inverted);
  }
  // Running out of bytes while coefficients were still missing leaves grey rows: the
  // file is truncated. Running out while only the EOI marker was missing is harmless
  // (the entropy decoder reads ahead, so that also reports the end of the data).
  if (d.err.ranOut && d.err.missingData) return false;
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

// The rows of the picture, handed to a sink in groups as they are decoded, at 1/denominator
// of the full size: the largest of 1/8, 1/4 and 1/2 that leaves at least the plan's
// minimum size, or the full size. `rows` holds `group` rows of 3 x width bytes, `cmykRow`
// 4 x width bytes for CMYK/YCCK sources (both for the full width). `sinkFailed` tells a
// refusal of the sink (memory) from a fault of the file.
constexpr int kMaxSinkRows = 1024;

bool DecodeToSink(JpegDecoder& d, RowSink* sink, const RowSink::Plan& plan, uint8_t* rows,
                  int group, uint8_t* cmykRow, bool cmyk, bool inverted, bool& sinkFailed) {
  // Cleared before setjmp, so a longjmp out of the library reports a file fault, not a sink
  // refusal.
  sinkFailed = false;
  if (setjmp(d.err.jump)) return false;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  d.cinfo.scale_num = d.cinfo.scale_denom = 1;
  // Takes the smallest output that still meets the plan. For example, 4000x3000 with a minimum of
  // 800x600: 1/8 gives 500x375 and fails, 1/4 gives 1000x750 and is kept. If 1/2 also fails, the
  // denominator goes back to 1.
  for (unsigned denom : {8u, 4u, 2u}) {
    d.cinfo.scale_denom = denom;
    jpeg_calc_output_dimensions(&d.cinfo);
    if (int64_t(d.cinfo.output_width) >= plan.minWidth &&
        int64_t(d.cinfo.output_height) >= plan.minHeight)
      break;
    d.cinfo.scale_denom = 1;
  }
  // Only scaled decodes turn fancy upsampling off; full-size decodes keep the library default.
  if (d.cinfo.scale_denom > 1) d.cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&d.cinfo);
  const int width = int(d.cinfo.output_width);
  const size_t stride = size_t(width) * 3;
  if (!sink->Begin(width, int(d.cinfo.output_height), PixelFormat::Rgb24)) {
    sinkFailed = true;
    return false;
  }
  // The caller clamps group to kMaxSinkRows, so count never overruns this array.
  JSAMPROW rowPointers[kMaxSinkRows];
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const int count = std::min(group, int(d.cinfo.output_height - d.cinfo.output_scanline));
    int got = 0;
    if (!cmyk) {
      for (int i = 0; i < count; ++i) rowPointers[i] = rows + size_t(i) * stride;
      // jpeg_read_scanlines may return fewer rows than asked, so this repeats until the group is
      // full. A zero return means no more data.
      while (got < count) {
        const JDIMENSION n = jpeg_read_scanlines(&d.cinfo, rowPointers + got, JDIMENSION(count - got));
        if (n == 0) return false;
        got += int(n);
      }
    } else {
      for (; got < count; ++got) {
        JSAMPROW row = cmykRow;
        if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) return false;
        CmykRowToBgr(cmykRow, rows + size_t(got) * stride, width, inverted);
      }
    }
    // The same rows buffer is overwritten by the next group, and stride uses the scaled width even
    // though the buffer was sized for the full width.
    if (!sink->Rows(rows, stride, count)) {
      sinkFailed = true;
      return false;
    }
  }
  if (d.err.ranOut && d.err.missingData) return false;
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

// Unit 1 is dots per inch and unit 2 is dots per centimetre, so 118 per cm gives
// int(299.72+0.5)=300. Unit 0, aspect ratio only, gives 0, which the caller treats as unknown.
int DensityToDpi(int unit, int density) {
  if (unit == 1) return density;
  if (unit == 2) return int(density * 2.54 + 0.5);
  return 0;
}

}  // namespace

bool ReadJpeg(const CodecInput& in, ImageBuffer* image, ImageParams& params, QString& error) {
  // Needs at least 4 bytes starting with the SOI marker bytes FF D8 before libjpeg is involved.
  if (!in.data || in.size < 4 || in.data[0] != 0xFF || in.data[1] != 0xD8) {
    error = QStringLiteral("Not a JPEG file");
    return false;
  }
  JpegDecoder d;
  if (!ReadJpegHeader(d, in.data, in.size, true)) {
    error = JpegMessage(d.err, "Cannot read the JPEG header");
    return false;
  }
  const jpeg_decompress_struct& ci = d.cinfo;

  // Header fields.
  params.Width = params.OriginalWidth = int(ci.image_width);
  params.Height = params.OriginalHeight = int(ci.image_height);
  params.BitsPerSample = ci.data_precision;
  params.ColorMap.clear();
  params.IsCmyk = false;
  switch (ci.jpeg_color_space) {
    case JCS_GRAYSCALE:
      params.JpegColorSpaceValue = JpegColorSpace::Gray;
      params.SamplesPerPixel = 1;
      break;
    case JCS_RGB:
      params.JpegColorSpaceValue = JpegColorSpace::RGB;
      params.SamplesPerPixel = 3;
      break;
    case JCS_YCbCr:
      params.JpegColorSpaceValue = JpegColorSpace::YCbCr;
      params.SamplesPerPixel = 3;
      break;
    case JCS_CMYK:
      params.JpegColorSpaceValue = JpegColorSpace::CMYK;
      params.SamplesPerPixel = 4;
      params.IsCmyk = true;
      break;
    case JCS_YCCK:
      params.JpegColorSpaceValue = JpegColorSpace::YCCK;
      params.SamplesPerPixel = 4;
      params.IsCmyk = true;
      break;
    default:
      error = QStringLiteral("Unsupported JPEG colour space");
      return false;
  }
  params.JpegProgressive = ci.progressive_mode != 0;

  // Carried segments and the metadata groups inside them.
  params.JpegMarkers.clear();
  // Copies every marker the library saved while reading the header, in file order, so the writer
  // can carry them forward.
  for (jpeg_saved_marker_ptr m = ci.marker_list; m; m = m->next) {
    JpegMarker jm;
    jm.marker = m->marker;
    jm.data = QByteArray(reinterpret_cast<const char*>(m->data), qsizetype(m->data_length));
    params.JpegMarkers.push_back(std::move(jm));
  }
  bool haveExif = false, haveXmp = false, haveIptc = false;
  // The first segment of each kind wins. EXIF keeps the segment minus its first 6 bytes, and XMP
  // minus its header.
  for (const JpegMarker& m : params.JpegMarkers) {
    if (!haveExif && metadata::IsExifSegment(m)) {
      params.Exif = m.data.mid(6);
      haveExif = true;
    } else if (!haveXmp && metadata::IsXmpSegment(m)) {
      params.Xmp = m.data.mid(metadata::kXmpHeader.size());
      haveXmp = true;
    } else if (!haveIptc && metadata::IsPhotoshopSegment(m)) {
      params.Iptc = metadata::IptcFromPhotoshop(m.data);
      // Set only when the Photoshop segment actually held IPTC, so a later Photoshop segment can
      // still supply it.
      haveIptc = !params.Iptc.isEmpty();
    }
  }
  params.IccProfile = metadata::ReassembleIcc(params.JpegMarkers);

  // Resolution: the JFIF density when it has a unit, else the EXIF resolution.
  int dpiX = 0, dpiY = 0;
  if (ci.saw_JFIF_marker) {
    dpiX = DensityToDpi(ci.density_unit, ci.X_density);
    dpiY = DensityToDpi(ci.density_unit, ci.Y_density);
  }
  // Densities under 2 count as unset. EXIF replaces them only when both of its values are at least
  // 2; otherwise DefaultDpi is used.
  if ((dpiX < 2 || dpiY < 2) && haveExif) {
    const metadata::ExifSummary s = metadata::SummarizeExif(params.Exif);
    if (s.dpiX >= 2 && s.dpiY >= 2) {
      dpiX = s.dpiX;
      dpiY = s.dpiY;
    }
  }
  params.DpiX = dpiX >= 2 ? dpiX : ImageParams::DefaultDpi;
  params.DpiY = dpiY >= 2 ? dpiY : ImageParams::DefaultDpi;

  // A null image asks for the header fields only; no pixels are decoded.
  if (!image) return true;

  if (!CheckDimensions(ci.image_width, ci.image_height, error)) return false;
  const bool cmyk = params.IsCmyk;
  if (in.sink) {
    const RowSink::Plan plan = in.sink->PlanFor(params);
    if (plan.take) {
      // Clamped to 1..kMaxSinkRows to match DecodeToSink's row pointer array.
      const int group = std::clamp(plan.rowsPerCall, 1, kMaxSinkRows);
      // Sized for the full width and one group of rows; a scaled decode only uses part of it.
      std::vector<uint8_t> rows(size_t(ci.image_width) * 3 * size_t(group));
      std::vector<uint8_t> cmykRow(cmyk ? size_t(ci.image_width) * 4 : 0);
      bool sinkFailed = false;
      const bool decoded = DecodeToSink(d, in.sink, plan, rows.data(), group, cmykRow.data(),
                                        cmyk, ci.saw_Adobe_marker != 0, sinkFailed);
      // The sink builds the final image in Finish. On any failure Abandon is called so it can drop
      // what it holds.
      if (decoded && in.sink->Finish(*image)) return true;
      in.sink->Abandon();
      // A decode that succeeded but whose Finish failed, or a sink that refused rows, means memory
      // ran out. Otherwise the fault lies in the file's data.
      if (decoded || sinkFailed)
        error = QStringLiteral("Not enough memory");
      else
        error = d.err.ranOut && !d.err.message[0] ? QStringLiteral("Premature end of JPEG file")
                                                  : JpegMessage(d.err, "Cannot decode the JPEG data");
      return false;
    }
  }
  // Used when there is no sink or the plan declines; decodes the whole picture at full size.
  if (!image->Allocate(int(ci.image_width), int(ci.image_height), PixelFormat::Rgb24)) {
    error = QStringLiteral("Out of memory");
    return false;
  }
  std::vector<uint8_t> cmykRow(cmyk ? size_t(ci.image_width) * 4 : 0);
  if (!DecodePixels(d, image, cmykRow.data(), cmyk, ci.saw_Adobe_marker != 0)) {
    error = d.err.ranOut && !d.err.message[0] ? QStringLiteral("Premature end of JPEG file")
                                                    : JpegMessage(d.err, "Cannot decode the JPEG data");
    // Leaves no half-decoded image behind on failure.
    image->Clear();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Writing.

namespace {

// Everything the encoder needs, prepared before the setjmp section.
struct EncodeJob {
  const ImageBuffer* image = nullptr;
  int width = 0, height = 0;
  J_COLOR_SPACE fileSpace = JCS_YCbCr;
  bool cmykInput = false;
  const CmykConverter* cmyk = nullptr;
  int quality = 90;
  // 1 selects JDCT_IFAST, 2 JDCT_FLOAT, and any other value JDCT_ISLOW; see Encode.
  int dctMethod = 0;
  bool optimize = true;
  int smoothing = 0;
  bool progressive = false;
  ChromaSubsampling chroma = ChromaSubsampling::S420;
  int dpiX = 300, dpiY = 300;
  const std::vector<JpegMarker>* markers = nullptr;
  const QByteArray* icc = nullptr;
  uint8_t* bgrRow = nullptr;   // 3 x width, for Bw1 sources
  uint8_t* cmykRow = nullptr;  // 4 x width, for CMYK output
};

struct Encoder {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  // Set only once jpeg_create_compress has run, so WriteJpeg destroys the compressor only when it
  // exists, even after a longjmp.
  bool created = false;
};

void WriteIccChunks(jpeg_compress_struct* cinfo, const QByteArray& icc) {
  // Each chunk keeps 14 bytes of its segment for the identifier plus the sequence number and the
  // chunk count.
  constexpr int kChunk = metadata::kMaxSegmentPayload - 14;
  // Rounds up; a profile of two and a half chunks gives count 3, and the last chunk holds the
  // remainder. The count is a single byte, which is why WriteJpeg limits profiles to 255 chunks.
  const int count = int((icc.size() + kChunk - 1) / kChunk);
  for (int i = 0; i < count; ++i) {
    const int len = int(std::min<qsizetype>(kChunk, icc.size() - qsizetype(i) * kChunk));
    jpeg_write_m_header(cinfo, JPEG_APP0 + 2, unsigned(14 + len));
    for (char c : metadata::kIccHeader) jpeg_write_m_byte(cinfo, uint8_t(c));
    // Sequence numbers start at 1.
    jpeg_write_m_byte(cinfo, uint8_t(i + 1));
    jpeg_write_m_byte(cinfo, uint8_t(count));
    const auto* p = reinterpret_cast<const uint8_t*>(icc.constData()) + qsizetype(i) * kChunk;
    for (int j = 0; j < len; ++j) jpeg_write_m_byte(cinfo, p[j]);
  }
}

bool Encode(Encoder& e, const EncodeJob& job, FILE* file) {
  InitJpegErrors(e.err);
  e.cinfo.err = &e.err.pub;
  // Set before jpeg_create_compress, so an error even during creation lands here and returns
  // false.
  if (setjmp(e.err.jump)) return false;
  jpeg_create_compress(&e.cinfo);
  e.created = true;
  jpeg_stdio_dest(&e.cinfo, file);

  jpeg_compress_struct* ci = &e.cinfo;
  ci->image_width = JDIMENSION(job.width);
  ci->image_height = JDIMENSION(job.height);
  ci->input_components = job.cmykInput ? 4 : 3;
  ci->in_color_space = job.cmykInput ? JCS_CMYK : JCS_EXT_BGR;
  // jpeg_set_defaults reads in_color_space, so that must be set first. Every setting below has to
  // follow it because it resets them.
  jpeg_set_defaults(ci);
  jpeg_set_colorspace(ci, job.fileSpace);
  ci->density_unit = 1;
  ci->X_density = UINT16(job.dpiX);
  ci->Y_density = UINT16(job.dpiY);
  ci->dct_method = job.dctMethod == 1 ? JDCT_IFAST : job.dctMethod == 2 ? JDCT_FLOAT : JDCT_ISLOW;
  ci->optimize_coding = job.optimize ? TRUE : FALSE;
  ci->smoothing_factor = job.smoothing;
  // TRUE forces baseline-compatible quantisation tables.
  jpeg_set_quality(ci, job.quality, TRUE);
  if (job.fileSpace == JCS_YCbCr) {
    // Only the luma factors change; chroma stays 1x1. S444 gives 1x1, S420 gives 2x2, and any
    // other value gives 2 across and 1 down.
    const int h = job.chroma == ChromaSubsampling::S444 ? 1 : 2;
    const int v = job.chroma == ChromaSubsampling::S420 ? 2 : 1;
    ci->comp_info[0].h_samp_factor = h;
    ci->comp_info[0].v_samp_factor = v;
    for (int c = 1; c < 3; ++c) ci->comp_info[c].h_samp_factor = ci->comp_info[c].v_samp_factor = 1;
  }
  if (job.progressive) jpeg_simple_progression(ci);

  // Segments can only be written between jpeg_start_compress and the first scanline, so the ICC
  // chunks and carried markers go here.
  jpeg_start_compress(ci, TRUE);
  if (job.icc && !job.icc->isEmpty()) WriteIccChunks(ci, *job.icc);
  for (const JpegMarker& m : *job.markers) {
    jpeg_write_marker(ci, m.marker, reinterpret_cast<const JOCTET*>(m.data.constData()),
                      unsigned(m.data.size()));
  }

  const ImageBuffer& img = *job.image;
  const bool bw = img.Format() == PixelFormat::Bw1;
  while (ci->next_scanline < ci->image_height) {
    const int y = int(ci->next_scanline);
    const uint8_t* src = img.Row(y);
    if (bw) {
      for (int x = 0; x < job.width; ++x) {
        // Bw1 rows pack 8 pixels per byte, high bit first, and a set bit becomes white. Pixel 10
        // is bit 5 of byte 1.
        const uint8_t v = (src[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
        job.bgrRow[3 * x] = job.bgrRow[3 * x + 1] = job.bgrRow[3 * x + 2] = v;
      }
      src = job.bgrRow;
    }
    JSAMPROW row = const_cast<JSAMPROW>(src);
    if (job.cmykInput) {
      // The shared converter may be used by several writers at once; only this writer's cmykRow is
      // written.
      job.cmyk->Convert(src, job.cmykRow, job.width);
      row = job.cmykRow;
    }
    jpeg_write_scanlines(ci, &row, 1);
  }
  jpeg_finish_compress(ci);
  return true;
}

// The segments written after the tables: the carried list with EXIF, XMP and IPTC brought
// up to date from the metadata fields. The library's own JFIF and Adobe segments and the
// ICC chunks (written from the profile) are not copied.
std::vector<JpegMarker> PrepareMarkers(const ImageParams& p) {
  // Starts from the carried segments; updated ones are replaced or appended at the end.
  std::vector<JpegMarker> list = p.JpegMarkers;

  // IPTC is rewritten when it was edited, or when there is IPTC but no carried segments. An empty
  // result removes the Photoshop segment.
  if (p.IptcEdited || (!p.Iptc.isEmpty() && p.JpegMarkers.empty())) {
    auto ps = std::find_if(list.begin(), list.end(), metadata::IsPhotoshopSegment);
    const QByteArray payload =
        metadata::PhotoshopWithIptc(ps != list.end() ? ps->data : QByteArray(), p.Iptc);
    if (ps != list.end()) {
      if (payload.isEmpty()) list.erase(ps);
      else ps->data = payload;
    } else if (!payload.isEmpty()) {
      list.push_back({metadata::kApp13, payload});
    }
  }
  if (p.HasExif()) {
    // Every carried EXIF segment is dropped and one freshly encoded segment is appended, unless
    // encoding yields nothing.
    list.erase(std::remove_if(list.begin(), list.end(), metadata::IsExifSegment), list.end());
    QByteArray app1 = metadata::EncodeExifSegment(p.Exif);
    if (!app1.isEmpty()) list.push_back({metadata::kApp1, std::move(app1)});
  }
  // New XMP replaces the old segments only when it fits one segment; otherwise the carried XMP
  // stays.
  if (!p.Xmp.isEmpty() && p.Xmp.size() + metadata::kXmpHeader.size() <= metadata::kMaxSegmentPayload) {
    list.erase(std::remove_if(list.begin(), list.end(), metadata::IsXmpSegment), list.end());
    list.push_back({metadata::kApp1, metadata::kXmpHeader + p.Xmp});
  }
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const JpegMarker& m) {
                              // Drops Adobe APP14, JFIF and ICC segments, which the library and
                              // WriteIccChunks write themselves. Also drops anything too large for
                              // one segment and any marker that is neither APPn nor COM.
                              return m.marker == metadata::kApp14 || metadata::IsJfifSegment(m) ||
                                     metadata::IsIccSegment(m) ||
                                     m.data.size() > metadata::kMaxSegmentPayload ||
                                     !((m.marker >= metadata::kApp0 && m.marker <= 0xEF) ||
                                       m.marker == metadata::kCom);
                            }),
             list.end());
  return list;
}

}  // namespace

bool WriteJpeg(const QString& path, const ImageBuffer& image, ImageParams& params, QString& error) {
  // Only Rgb24 and Bw1 buffers can be written; Bw1 is expanded row by row in Encode.
  if (image.IsEmpty() || (image.Format() != PixelFormat::Rgb24 && image.Format() != PixelFormat::Bw1)) {
    error = QStringLiteral("No image to write");
    return false;
  }
  EncodeJob job;
  job.image = &image;
  job.width = image.Width();
  job.height = image.Height();
  if (job.width > JPEG_MAX_DIMENSION || job.height > JPEG_MAX_DIMENSION) {
    error = QStringLiteral("Image too large for JPEG");
    return false;
  }
  switch (params.JpegColorSpaceValue) {
    case JpegColorSpace::RGB: job.fileSpace = JCS_RGB; break;
    case JpegColorSpace::Gray: job.fileSpace = JCS_GRAYSCALE; break;
    case JpegColorSpace::CMYK: job.fileSpace = JCS_CMYK; break;
    case JpegColorSpace::YCCK: job.fileSpace = JCS_YCCK; break;
    default: job.fileSpace = JCS_YCbCr; break;
  }
  // The converter supplies four channels for both CMYK and YCCK files; the library derives YCCK
  // from them.
  job.cmykInput = job.fileSpace == JCS_CMYK || job.fileSpace == JCS_YCCK;
  if (job.cmykInput) job.cmyk = &CmykConverter::System();
  job.quality = std::clamp(params.JpegQuality, 0, 100);
  job.dctMethod = params.JpegDctMethod;
  job.optimize = params.JpegOptimalHuffman;
  job.smoothing = std::clamp(params.JpegSmooth, 0, 100);
  job.progressive = params.JpegProgressive;
  job.chroma = params.JpegChroma;
  // Clamped to 65535 because the JFIF density fields are 16-bit.
  job.dpiX = params.DpiX > 0 ? std::min(params.DpiX, 65535) : ImageParams::DefaultDpi;
  job.dpiY = params.DpiY > 0 ? std::min(params.DpiY, 65535) : ImageParams::DefaultDpi;

  const std::vector<JpegMarker> markers = PrepareMarkers(params);
  job.markers = &markers;
  // A profile that fails the check or needs more than 255 chunks is not written. PrepareMarkers
  // has already removed the old ICC segments, so the file then has no profile.
  const bool iccOk = metadata::IccLooksValid(params.IccProfile) &&
                     params.IccProfile.size() <= qsizetype(255) * (metadata::kMaxSegmentPayload - 14);
  job.icc = iccOk ? &params.IccProfile : nullptr;

  // Allocated here, outside the setjmp section, so a longjmp never skips their destructors.
  std::vector<uint8_t> bgrRow(image.Format() == PixelFormat::Bw1 ? size_t(job.width) * 3 : 0);
  std::vector<uint8_t> cmykRow(job.cmykInput ? size_t(job.width) * 4 : 0);
  job.bgrRow = bgrRow.data();
  job.cmykRow = cmykRow.data();

  FILE* file = std::fopen(QFile::encodeName(path).constData(), "wb");
  if (!file) {
    error = QStringLiteral("Cannot create file \"%1\"").arg(QDir::toNativeSeparators(path));
    return false;
  }
  Encoder e;
  // Zeroed so cinfo holds no garbage if Encode fails before jpeg_create_compress.
  std::memset(&e.cinfo, 0, sizeof e.cinfo);
  bool ok = Encode(e, job, file);
  if (e.created) jpeg_destroy_compress(&e.cinfo);
  // A failed close also fails the write. The library message is cleared so the reported error does
  // not come from the encode.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    e.err.message[0] = '\0';
  }
  if (!ok) error = JpegMessage(e.err, "Cannot write the JPEG file");
  return ok;
}

}  // namespace codecs
