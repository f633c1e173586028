#include "process/Pipeline.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>

#include "imagefiles/Metadata.h"
#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/JpegCmyk.h"
#include "imaging/TextDraw.h"
#include "process/AutoOrient.h"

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

namespace {

// Pixels of a print size of `length` whole inches, or whole centimetres, at `dpi` dots per
// inch: length x dpi, or round(length x dpi / 2.54) = round(length x dpi x 100 / 254), in
// exact integer arithmetic. That numerator is even, and a quotient exactly halfway would
// need an odd one (254k + 127), so rounding to nearest has no tie to break. The result is
// limited to the int range (such a size is then refused by the resampler, not wrapped).
int PrintSizeToPixels(int length, int dpi, bool inches) {
  constexpr int64_t kLimit = int64_t(1) << 40;  // beyond every int result; 100 x it fits
  const int64_t dots = std::clamp(int64_t(length) * dpi, -kLimit, kLimit);
  int64_t px = dots;
  if (!inches) {
    const int64_t num = 100 * (dots < 0 ? -dots : dots), den = 254;
    px = (num + den / 2) / den;
    if (dots < 0) px = -px;
  }
  return int(std::clamp<int64_t>(px, -std::numeric_limits<int>::max(),
                                 std::numeric_limits<int>::max()));
}

}  // namespace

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
      // A DPI below 1 has no meaning; it is taken as 1, the editor's lowest value.
      call.dpi = std::max(s.DPI, 1);
      w = PrintSizeToPixels(s.WidthInches, call.dpi, s.IsInInches);
      h = PrintSizeToPixels(s.HeightInches, call.dpi, s.IsInInches);
      break;
    default:
      return call;  // no mode chosen: the image keeps its size
  }
  // Pixels with one side 0 and the proportions kept: the given side decides for every
  // image, and the other follows from the aspect ratio.
  const bool widthDecides = s.ResizeType == 2 && s.Proportions && (w > 0) != (h > 0)
                                ? w > 0
                                : originalWidth >= originalHeight;
  if (s.NoEnlarge) {
    // An image the resize would make larger than it is on either side keeps its size (and
    // its resolution). Kept proportions give one side its target and let the other follow
    // by the aspect ratio, so that side alone decides.
    bool grows;
    if (!s.Proportions) grows = w > originalWidth || h > originalHeight;
    else if (widthDecides) grows = w > originalWidth;
    else grows = h > originalHeight;
    if (grows) return ResizeCall{};
  }
  call.resize = true;
  call.filter = ResampleFilterFromIndex(s.ResizeFilter);
  if (!s.Proportions) {
    call.width = w;
    call.height = h;
  } else if (widthDecides) {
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
  p.WebPQuality = s.WebPQuality;
  p.WebPLossless = s.WebPLossless;
  p.AVIFQuality = s.AVIFQuality;
  p.AVIFSpeed = s.AVIFSpeed;
  p.HEICQuality = s.HEICQuality;
  p.JXLDistance = s.JXLDistance;
  p.JXLLossless = s.JXLLossless;
  p.JXLEffort = s.JXLEffort;
}

std::optional<TaskKind> ApplyTaskSteps(LayerStack& stack, const TaskSettings& s,
                                       const CheckedTasks& checked, int originalWidth,
                                       int originalHeight, const QString& fileNameText) {
  stack.SetCurrent(0);
  // The picture until the watermark step, which adds layers (the stack may then move its
  // base layer) and is the last step.
  ImageBuffer& img = stack.Base();
  std::optional<TaskKind> dropped;
  // Runs one checked step unless an earlier one left no picture.
  auto step = [&](TaskKind kind, auto&& operation) {
    if (dropped || !checked(kind)) return;
    operation();
    if (stack.Base().IsEmpty()) dropped = kind;
  };
  step(TaskKind::Resize, [&] {
    const ResizeCall rc = ComputeResize(s, originalWidth, originalHeight);
    if (rc.resize) ImageOps::Resample(img, rc.width, rc.height, rc.filter);
  });
  step(TaskKind::FlipVertical, [&] { ImageOps::Flip(img, FlipDirection::Vertical); });
  step(TaskKind::FlipHorizontal, [&] { ImageOps::Flip(img, FlipDirection::Horizontal); });
  step(TaskKind::Rotate, [&] {
    // Counter-clockwise angles, so the picture turns clockwise by 90, 180 or 270 degrees.
    static constexpr int kAngles[3] = {270, 180, 90};
    if (s.Rotate >= 0 && s.Rotate <= 2)
      ImageOps::Rotate(img, kAngles[s.Rotate], false, stack.CompositeBackground);
  });
  step(TaskKind::Colorize,
       [&] { ImageOps::Colorize(img, s.Hue, s.ColorizeSaturation, double(s.Luminosity)); });
  step(TaskKind::Adjustment, [&] {
    ImageOps::AdjustBrightnessContrastSaturation(img, s.Brightness, s.Contrast,
                                                 s.AdjustSaturation);
  });
  step(TaskKind::Crop, [&] { ImageOps::Crop(img, s.CropX1, s.CropY1, s.CropX2, s.CropY2); });
  step(TaskKind::Filter, [&] { ImageOps::ApplyFilterPreset(img, s.EffectFilter); });
  step(TaskKind::Round, [&] { ImageOps::RoundImage(img, s.RoundWidth, s.RoundHeight); });
  step(TaskKind::Shadow, [&] { ImageOps::AddSoftShadow(img, 4.0, 4, 4, true, 0, 100); });
  step(TaskKind::Watermark,
       [&] { ApplyWatermarkStep(stack, s, fileNameText, stack.CompositeBackground); });
  return dropped;
}

// A resize or a crop may ask for an impossible size; every other step keeps or modestly
// grows the size, so only memory can be lacking.
QString DroppedPictureText(TaskKind step) {
  switch (step) {
    case TaskKind::Resize:
      return QStringLiteral("Cannot resize the image: the new size is out of range or there "
                            "is not enough memory");
    case TaskKind::Crop:
      return QStringLiteral("Cannot crop the image: the rectangle is empty or out of range, "
                            "or there is not enough memory");
    default:
      return RunText::NotEnoughMemory();
  }
}

Pipeline::Pipeline(const TaskSettings& settings, const TaskList& tasks, Color compositeBackground)
    : settings_(settings), checked_(tasks), stack_(compositeBackground) {}

void Pipeline::Prepare() {
  metadata::InitExiv2();
  if (checked_(TaskKind::Watermark) &&
      (settings_.AsFilename || !SplitTextLines(settings_.WatermarkText).isEmpty())) {
    // A file name is drawn when the image comes; any name-like text loads the same font.
    const QString sample =
        settings_.AsFilename ? QStringLiteral("Image_0123456789.jpg") : settings_.WatermarkText;
    WarmUpText(ToTextFont(settings_.WatermarkFont), sample, settings_.TextRotate);
  }
  // JPEG output (a converted image, or a JPEG source kept in its format) in CMYK or YCCK.
  const JpegColorSpace space = JpegColorSpace(settings_.JpegColorSpace);
  const bool cmyk = space == JpegColorSpace::CMYK || space == JpegColorSpace::YCCK;
  if (cmyk && (!checked_(TaskKind::Convert) || settings_.Format == 0))
    codecs::CmykConverter::System();
}

bool Pipeline::ProcessImage(const ProcessJob& job, QString& error) {
  try {
    stack_.ClearLayers();
    // A checked resize runs while the image is decoded where the reader and the image
    // allow it (ResizeOnLoad); the Resize step then has nothing left to do.
    ResizeOnLoad* onLoad = nullptr;
    if (checked_(TaskKind::Resize)) {
      if (!resizeOnLoad_)
        resizeOnLoad_ = std::make_unique<ResizeOnLoad>(settings_, autoOrient_, fastDecode_);
      onLoad = resizeOnLoad_.get();
      onLoad->Reset();
    }
    FileResult loaded = io_.LoadImageFile(job.sourcePath, stack_.Base(), onLoad);
    // The information read fills the params from the file again; the image has decoded,
    // so a failed information read is not an error of the image.
    if (loaded) (void)io_.ReadImageInfo(job.sourcePath);
    if (loaded && onLoad && onLoad->Took() && autoOrient_ &&
        ExifOrientationOf(io_.Params()) > 1) {
      // The turn must come before the resize. The sink saw the orientation the file records
      // before its pixels; one the information read finds elsewhere (after them) means the
      // picture is decoded again whole.
      onLoad->Reset();
      loaded = io_.LoadImageFile(job.sourcePath, stack_.Base());
      if (loaded) (void)io_.ReadImageInfo(job.sourcePath);
    }
    if (!loaded || stack_.Base().IsEmpty()) {
      error = loaded.error.isEmpty() ? QStringLiteral("Cannot read image") : loaded.error;
      stack_.Base().Recycle();
      return false;
    }
    ImageParams& params = io_.Params();
    // Upright before any task (and before EXIF removal, which would drop the orientation).
    if (autoOrient_ && AutoOrientImage(stack_.Base(), params) == AutoOrientResult::OutOfMemory) {
      error = RunText::NotEnoughMemory();
      stack_.Base().Recycle();
      return false;
    }
    ApplyEncodingOptions(settings_, params);
    if (checked_(TaskKind::RemoveExif)) params.ClearExif();
    if (checked_(TaskKind::RemoveInfo)) params.ClearInfo();

    CheckedTasks steps = checked_;
    if (onLoad && onLoad->Took()) steps.Set(TaskKind::Resize, false);
    if (const std::optional<TaskKind> dropped = ApplyTaskSteps(
            stack_, settings_, steps, params.OriginalWidth, params.OriginalHeight,
            job.outputName)) {
      error = DroppedPictureText(*dropped);
      stack_.ClearLayers();
      stack_.Base().Recycle();
      return false;
    }
    // A print size in inches or centimetres: the output records the DPI it was sized at.
    if (checked_(TaskKind::Resize)) {
      const ResizeCall rc = ComputeResize(settings_, params.OriginalWidth, params.OriginalHeight);
      if (rc.resize && rc.dpi > 0) io_.Params().DpiX = io_.Params().DpiY = rc.dpi;
    }

    bool ok = true;
    if (job.save) {
      stack_.SetCurrent(0);
      const FileResult saved = io_.SaveImageFile(job.targetPath, stack_.Base());
      if (!saved) {
        error = saved.error.isEmpty() ? QStringLiteral("Cannot write image") : saved.error;
        ok = false;
      }
    }
    stack_.ClearLayers();
    stack_.Base().Recycle();
    return ok;
  } catch (const std::bad_alloc&) {
    error = RunText::NotEnoughMemory();
  } catch (const std::exception& e) {
    error = QString::fromLocal8Bit(e.what());
  }
  stack_.ClearLayers();
  stack_.Base().Recycle();
  return false;
}
