#include "process/Pipeline.h"

#include <exception>

#include "imagefiles/codecs/Codec.h"
#include <stdexcept>


CheckedTasks::CheckedTasks(const TaskList& tasks) {
  flags_.fill(false);
  for (const TaskKindInfo& info : AllTaskKinds())
    flags_[size_t(info.kind)] = tasks.IsTaskChecked(QString::fromLatin1(info.keyword));
}

ResampleFilter ResampleFilterFromIndex(int index) {
  // 0..11 are the editor's filters, 12 and 13 the two projections; anything else (only a
  // hand-edited settings file) falls back to the initial Lanczos3.
  if (index < 0 || index > int(ResampleFilter::rfProjectWB)) return ResampleFilter::rfLanczos3;
  return ResampleFilter(index);
}

ResizeCall ComputeResize(const TaskSettings& s, int originalWidth, int originalHeight) {
  ResizeCall call;
  int w = 0, h = 0;
  switch (s.ResizeType) {
    case 1:
      // 64-bit intermediate: a large source with a large percentage must not wrap.
      w = int(int64_t(originalWidth) * s.Percent / 100);
      h = int(int64_t(originalHeight) * s.Percent / 100);
      break;
    case 2:
      w = s.WidthPixels;
      h = s.HeightPixels;
      break;
    case 3:
      w = s.WidthInches * (s.IsInInches ? 96 : 38);
      h = s.HeightInches * (s.IsInInches ? 96 : 38);
      break;
    default:
      return call;  // no mode chosen: the image keeps its size
  }
  call.resize = true;
  call.filter = ResampleFilterFromIndex(s.ResizeFilter);
  if (!s.Proportions) {
    call.width = w;
    call.height = h;
  } else if (originalWidth >= originalHeight) {
    call.width = w;
    call.height = -1;
  } else {
    call.width = -1;
    call.height = h;
  }
  return call;
}

void ApplyEncodingOptions(const TaskSettings& s, ImageParams& p) {
  p.JpegQuality = s.JpegQuality;
  p.JpegColorSpaceValue = JpegColorSpace(s.JpegColorSpace);
  p.JpegDctMethod = s.JpegDTC;
  p.JpegOptimalHuffman = s.JpegHuffman;
  p.JpegSmooth = s.JpegSmooth;
  p.JpegProgressive = s.JpegProgressive;
  p.PngInterlaced = s.PNGInterlaced;
  p.PngCompression = s.PNGCompression;
  p.PngFilter = s.PNGFilter;
  p.BmpCompression = s.BMPCompression;
  p.GifInterlaced = s.GIFInterlaced;
  // The editor offers no old-style JPEG and no deflate: its "JPEG" and "RLE" items map to
  // JPEG (7) and PackBits (8).
  int tc = s.TIFFCompression;
  if (tc == 6) tc = 7;
  else if (tc == 7) tc = 8;
  p.TiffCompression = tc;
}

void ApplyTaskSteps(LayerStack& stack, const TaskSettings& s, const CheckedTasks& checked,
                    int originalWidth, int originalHeight, const QString& fileNameText) {
  stack.SetCurrent(0);
  ImageBuffer& img = stack.Base();
  if (checked(TaskKind::Resize)) {
    const ResizeCall rc = ComputeResize(s, originalWidth, originalHeight);
    if (rc.resize) ImageOps::Resample(img, rc.width, rc.height, rc.filter);
  }
  if (checked(TaskKind::FlipVertical)) ImageOps::Flip(img, FlipDirection::Vertical);
  if (checked(TaskKind::FlipHorizontal)) ImageOps::Flip(img, FlipDirection::Horizontal);
  if (checked(TaskKind::Rotate)) {
    // Counter-clockwise angles, so the picture turns clockwise by 90, 180 or 270 degrees.
    static constexpr int kAngles[3] = {270, 180, 90};
    if (s.Rotate >= 0 && s.Rotate <= 2)
      ImageOps::Rotate(img, kAngles[s.Rotate], false, stack.CompositeBackground);
  }
  if (checked(TaskKind::Colorize))
    ImageOps::Colorize(img, s.Hue, s.ColorizeSaturation, double(s.Luminosity));
  if (checked(TaskKind::Adjustment))
    ImageOps::AdjustBrightnessContrastSaturation(img, s.Brightness, s.Contrast,
                                                 s.AdjustSaturation);
  if (checked(TaskKind::Crop)) ImageOps::Crop(img, s.CropX1, s.CropY1, s.CropX2, s.CropY2);
  if (checked(TaskKind::Filter)) ImageOps::ApplyFilterPreset(img, s.EffectFilter);
  if (checked(TaskKind::Round)) ImageOps::RoundImage(img, s.RoundWidth, s.RoundHeight);
  if (checked(TaskKind::Shadow)) ImageOps::AddSoftShadow(img, 4.0, 4, 4, true, 0, 100);
  if (checked(TaskKind::Watermark))
    ApplyWatermarkStep(stack, s, fileNameText, stack.CompositeBackground);
}

Pipeline::Pipeline(const TaskSettings& settings, const TaskList& tasks, Color compositeBackground)
    : settings_(settings), checked_(tasks), stack_(compositeBackground), io_(&stack_.Base()) {}

bool Pipeline::ProcessImage(const ProcessJob& job, QString& error) {
  try {
    stack_.ClearLayers();
    io_.Bind(&stack_.Base());
    io_.LoadImageFile(job.sourcePath);
    if (io_.IsAborted() || stack_.Base().IsEmpty()) {
      error = io_.LastError().isEmpty() ? QStringLiteral("Cannot read image") : io_.LastError();
      stack_.Base().Clear();
      return false;
    }
    io_.ReadImageInfo(job.sourcePath);
    ImageParams& params = io_.Params();
    ApplyEncodingOptions(settings_, params);
    if (checked_(TaskKind::RemoveExif)) params.ClearExif();
    if (checked_(TaskKind::RemoveInfo)) params.ClearInfo();

    ApplyTaskSteps(stack_, settings_, checked_, params.OriginalWidth, params.OriginalHeight,
                   job.outputName);

    bool ok = true;
    if (job.save) {
      stack_.SetCurrent(0);
      io_.Bind(&stack_.Base());
      io_.SaveImageFile(job.targetPath);
      if (io_.IsAborted()) {
        error = io_.LastError().isEmpty() ? QStringLiteral("Cannot write image") : io_.LastError();
        ok = false;
      }
    }
    stack_.ClearLayers();
    stack_.Base().Clear();
    return ok;
  } catch (const ImageFileError& e) {
    error = e.message();
  } catch (const std::exception& e) {
    error = QString::fromLocal8Bit(e.what());
  }
  stack_.ClearLayers();
  stack_.Base().Clear();
  return false;
}
