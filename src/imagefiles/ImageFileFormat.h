#pragma once
// The file formats the system knows, in the order of the format registry.
enum class ImageFileFormat : int {
  NoFormat = 0,
  TIFF,
  GIF,
  JPEG,
  PCX,
  BMP,
  ICO,
  CUR,
  PNG,
  DICOM,
  WMF,
  EMF,
  Targa,
  PNM,
  WBMP,
  JP2,   // JPEG 2000 file
  J2K,   // JPEG 2000 code stream
  DCX,
  CameraRAW,
  // Recognised by content only (never read): they make DetectFileFormat refuse a file.
  AVI,
  PSD,
  // Modern formats, appended so that the values above keep their meaning.
  WebP,
  AVIF,
  HEIF,
  JXL,
};
