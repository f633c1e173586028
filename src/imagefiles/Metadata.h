#pragma once
// Helpers for the metadata groups of ImageParams: recognising JPEG application segments,
// a bounds-checked look into EXIF blocks, IPTC inside Photoshop resource blocks, ICC
// profiles split over APP2 segments, and re-encoding EXIF for output (through Exiv2).
#include <QByteArray>
#include <vector>

#include "imagefiles/ImageParams.h"

namespace metadata {

// One-time, thread-safe set-up of Exiv2 (XMP toolkit, log level). Every Exiv2 user of
// this library calls it first; calling it again is cheap.
void InitExiv2();

// Segment markers.
constexpr int kApp0 = 0xE0;
constexpr int kApp1 = 0xE1;
constexpr int kApp2 = 0xE2;
constexpr int kApp13 = 0xED;
constexpr int kApp14 = 0xEE;
constexpr int kCom = 0xFE;

// Largest payload of one JPEG segment (the 16-bit length counts itself).
constexpr int kMaxSegmentPayload = 65533;

// Segment signatures.
extern const QByteArray kExifHeader;       // "Exif\0\0"
extern const QByteArray kXmpHeader;        // "http://ns.adobe.com/xap/1.0/\0"
extern const QByteArray kIccHeader;        // "ICC_PROFILE\0"
extern const QByteArray kPhotoshopHeader;  // "Photoshop 3.0\0"

bool IsExifSegment(const JpegMarker& m);
bool IsXmpSegment(const JpegMarker& m);
bool IsIccSegment(const JpegMarker& m);
bool IsPhotoshopSegment(const JpegMarker& m);
bool IsJfifSegment(const JpegMarker& m);
bool IsAdobeSegment(const JpegMarker& m);

// What a quick, bounds-checked walk of a TIFF-structured EXIF block finds.
struct ExifSummary {
  bool valid = false;   // a readable TIFF header and first directory
  bool hasGps = false;  // a GPS directory with at least one entry
  int dpiX = 0, dpiY = 0;  // from XResolution/YResolution with their unit; 0 when absent
  int orientation = 0;     // 1..8, 0 when absent
};
ExifSummary SummarizeExif(const QByteArray& tiffBlock);

// The ICC profile carried by the APP2 "ICC_PROFILE" segments, or empty when the chunks
// are incomplete or inconsistent.
QByteArray ReassembleIcc(const std::vector<JpegMarker>& markers);
// True for a profile with a plausible header (declared size and "acsp" signature).
bool IccLooksValid(const QByteArray& profile);

// The IPTC-IIM records (resource 0x0404) of a Photoshop APP13 payload, or empty.
QByteArray IptcFromPhotoshop(const QByteArray& app13Payload);
// A Photoshop APP13 payload holding `iptc` as resource 0x0404; the other resources of
// `existingPayload` (if any) are kept. Empty when the result would hold no resource.
QByteArray PhotoshopWithIptc(const QByteArray& existingPayload, const QByteArray& iptc);

// The APP1 payload ("Exif\0\0" + TIFF block) for writing `tiffBlock` into a JPEG file:
// re-encoded through Exiv2 so that it fits one segment, else the block as it is when that
// fits, else empty.
QByteArray EncodeExifSegment(const QByteArray& tiffBlock);

}  // namespace metadata
