#pragma once
// The one record of all task parameters. The record checks nothing: values are used as
// stored, and each consumer decides what to do with a value outside its range.
#include <QString>
#include <cstdint>

// Font of the watermark text. Stored in the settings file ([Watermark] FontName, FontSize,
// FontColor, FontStyle) with the other task settings; a file without those keys gives the
// initial font.
struct WatermarkFont {
  QString Family = QStringLiteral("Tahoma");
  int PixelHeight = 19;     // character height in pixels
  uint32_t Color = 0xFFFFFF;  // 0x00BBGGRR, white
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  int Charset = 1;  // default character set

  bool operator==(const WatermarkFont&) const = default;
};

struct TaskSettings {
  // Resize
  int ResizeType = 0;  // 0 none chosen yet, 1 percent, 2 pixels, 3 inches or centimetres
  int Percent = 50;
  int WidthPixels = 1280;
  int HeightPixels = 1024;
  int WidthInches = 6;
  int HeightInches = 4;
  int DPI = 300;
  int ResizeFilter = 7;  // Lanczos3
  bool Proportions = true;
  bool IsInInches = true;
  // Images that the resize would make larger on either side keep their size.
  bool NoEnlarge = false;

  // Watermark
  QString WatermarkImagePath;
  int ImagePosition = 8;  // 0 top left .. 8 bottom right
  int ImageOpacity = 255;
  int ImageX = 0;
  int ImageY = 0;
  QString WatermarkText;  // lines separated by CR LF
  int TextPosition = 8;
  int TextX = 0;
  int TextY = 0;
  int TextRotate = 0;
  bool AsFilename = false;
  struct WatermarkFont WatermarkFont;

  // Convert
  int Format = 0;  // 0 JPEG, 1 PNG, 2 BMP, 3 GIF, 4 TIFF, 5 WebP, 6 AVIF, 7 HEIC, 8 JPEG XL
  int JpegQuality = 90;
  int JpegColorSpace = 2;  // YCbCr
  bool JpegHuffman = true;
  bool JpegProgressive = false;
  int JpegSmooth = 0;
  int JpegDTC = 0;
  int PNGFilter = 0;
  int PNGCompression = 9;
  bool PNGInterlaced = false;
  int BMPCompression = 0;
  bool GIFInterlaced = false;
  int TIFFCompression = 0;
  int WebPQuality = 90;   // 0..100
  bool WebPLossless = false;
  int AVIFQuality = 70;   // 0..100
  int AVIFSpeed = 6;      // 0 slowest .. 10 fastest
  int HEICQuality = 70;   // 0..100
  int JXLDistance = 10;   // Butteraugli distance in tenths, 0..150
  bool JXLLossless = false;
  int JXLEffort = 7;      // 1..9

  // Rename
  QString RenameName = QStringLiteral("Image_");
  bool Prefix = false;
  int Extension = 0;  // 0 unchanged, 1 lower case, 2 upper case

  // Effects
  int Rotate = 0;  // 0 90 degrees clockwise, 1 180, 2 270 clockwise
  int Hue = 0;
  int ColorizeSaturation = 0;
  int Luminosity = 1;
  int Brightness = 0;
  int Contrast = 0;
  int AdjustSaturation = 0;
  int CropX1 = 0;
  int CropY1 = 0;
  int CropX2 = 0;
  int CropY2 = 0;
  int EffectFilter = 0;  // 0 None .. 8 LowPass2
  int RoundWidth = 16;
  int RoundHeight = 16;

  bool operator==(const TaskSettings&) const = default;
};

// Display names of the value lists, by index; empty for an index outside the list.
QString ResizeFilterName(int index);   // 0 "None" .. 11 "Bicubic"
QString EffectFilterName(int index);   // 0 "None" .. 8 "LowPass2"
QString OutputFormatName(int format);  // 0 "JPEG" .. 4 "TIFF", 5 "WebP" .. 8 "JPEG XL"
QString PositionName(int position);    // 0 "Top Left" .. 8 "Bottom Right"
