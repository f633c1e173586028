#pragma once
// Properties, metadata and per-format encoding settings of the last file read or the
// file about to be written. A load or a successful information read fills a fresh record
// (the defaults plus what the file records), so nothing of one file reaches the next.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "imagefiles/ImageFileFormat.h"
#include "imaging/ImageBuffer.h"

struct PaletteEntry {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const PaletteEntry&) const = default;
};
using Palette = std::vector<PaletteEntry>;

// One JPEG application or comment segment carried over from a JPEG source, in file order.
struct JpegMarker {
  int marker = 0;    // 0xE0..0xEF for APP0..APP15, 0xFE for COM
  QByteArray data;   // segment payload without the marker and length bytes
};

// One DICOM data element kept as metadata (group, element, VR, raw value bytes).
struct DicomTag {
  uint16_t group = 0, element = 0;
  QByteArray vr;
  QByteArray value;
};

enum class JpegColorSpace : int { RGB = 0, Gray = 1, YCbCr = 2, CMYK = 3, YCCK = 4 };
enum class ChromaSubsampling : int { S444 = 0, S422 = 1, S420 = 2 };

struct ImageParams {
  static constexpr int DefaultDpi = 300;

  // Identity of the last read or write.
  QString FileName;
  ImageFileFormat FileType = ImageFileFormat::NoFormat;

  // Geometry and layout.
  int Width = 0, Height = 0;
  int OriginalWidth = 0, OriginalHeight = 0;
  int DpiX = DefaultDpi, DpiY = DefaultDpi;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  Palette ColorMap;          // empty when the file has no palette
  bool IsCmyk = false;       // source samples were CMYK (TIFF, JPEG)
  int ImageIndex = 0;        // page / frame to read; stays 0

  // Metadata groups. An empty byte array / list means "absent".
  QByteArray Exif;           // TIFF-structured EXIF block (without the "Exif\0\0" header)
  QByteArray ExifThumbnail;  // embedded EXIF thumbnail (JPEG bytes), if separately held
  QByteArray Xmp;            // XMP packet
  QByteArray Iptc;           // IPTC-IIM records (raw record bytes)
  bool IptcEdited = false;
  QByteArray IccProfile;     // embedded ICC profile
  std::vector<JpegMarker> JpegMarkers;  // APPn / COM segments carried over from a JPEG source
  QStringList GifComments;
  QStringList PnmComments;
  QStringList PngTextKeys;
  QStringList PngTextValues;
  QString TiffDocumentName;
  QString TiffImageDescription;
  QString TiffPageName;
  QByteArray TiffPhotoshop;        // tag 34377, carried from a TIFF source
  QByteArray TiffImageSourceData;  // tag 37724, carried from a TIFF source
  QByteArray ImagingAnnotations;   // tag 32932
  QByteArray OwnAnnotations;       // private tag 40101
  QString TargaDescriptor;
  QString TargaAuthor;
  QString TargaImageName;
  std::vector<DicomTag> DicomTags;

  // JPEG encoding settings.
  int JpegQuality = 90;
  JpegColorSpace JpegColorSpaceValue = JpegColorSpace::YCbCr;
  int JpegDctMethod = 0;          // 0 integer slow, 1 integer fast, 2 float
  bool JpegOptimalHuffman = true;
  int JpegSmooth = 0;
  bool JpegProgressive = false;
  ChromaSubsampling JpegChroma = ChromaSubsampling::S420;

  // PNG encoding settings.
  bool PngInterlaced = false;
  int PngCompression = 9;
  int PngFilter = 0;              // 0 none, 1 sub, 2 Paeth, 3 up, 4 average, 5 all
  Color PngBackground = 0;        // black

  // BMP encoding settings.
  int BmpCompression = 0;         // 0 none, 1 run-length
  int BmpHeaderSize = 40;
  bool BmpStoreAlpha = false;

  // GIF encoding settings.
  bool GifInterlaced = false;
  QByteArray GifVersion = "GIF89a";
  bool GifHasTransparency = false;
  Color GifTransparentColor = 0;
  Color GifBackgroundColor = 0;
  int GifDelay = 0;
  int GifDisposal = 0;
  int GifLeft = 0, GifTop = 0;

  // TIFF encoding settings.
  // 0 none, 1 CCITT MH, 2 G3 1D, 3 G3 2D, 4 G4, 5 LZW, 6 old JPEG, 7 JPEG, 8 PackBits, 9/10 deflate
  int TiffCompression = 0;
  int TiffJpegQuality = 80;
  JpegColorSpace TiffJpegColorSpace = JpegColorSpace::YCbCr;
  int TiffFillOrder = 1;
  int TiffPhotometric = -1;       // photometric interpretation of the source, -1 unknown
  int TiffPageNumber = -1, TiffPageCount = -1;
  int TiffXPosition = -1, TiffYPosition = -1;

  // WebP encoding settings.
  int WebPQuality = 90;           // 0..100; in lossless mode the effort spent
  bool WebPLossless = false;

  // AVIF encoding settings.
  int AVIFQuality = 70;           // 0..100 onto the AV1 quantizer 63..0; 100 lossless
  int AVIFSpeed = 6;              // 0 slowest .. 10 fastest

  // HEIC encoding settings.
  int HEICQuality = 70;           // 0..100 (HEVC encoder quality)

  // JPEG XL encoding settings.
  int JXLDistance = 10;           // Butteraugli distance in tenths, 0..15; 0 lossless
  bool JXLLossless = false;
  int JXLEffort = 7;              // 1 fastest .. 9 slowest

  // Every field to its default, metadata emptied.
  void ResetParams() { *this = ImageParams(); }
  // Removes EXIF (with GPS, maker note, thumbnail) and the first EXIF APP1 segment.
  void ClearExif();
  // Removes all metadata groups (includes ClearExif).
  void ClearInfo();
  bool HasExif() const { return !Exif.isEmpty(); }
};
