#include "process/WatermarkStep.h"

#include <QFileInfo>
#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>

#include "imagefiles/ImageFileIO.h"
#include "imaging/LayerStack.h"
#include "imaging/WatermarkPlacement.h"
#include "process/RunTexts.h"
#include "tasks/TaskSettings.h"

TextFont ToTextFont(const WatermarkFont& font) {
  TextFont f;
  f.Family = font.Family;
  f.PixelHeight = font.PixelHeight;
  f.TextColor = font.Color;
  f.Bold = font.Bold;
  f.Italic = font.Italic;
  f.Underline = font.Underline;
  f.StrikeOut = font.StrikeOut;
  f.Charset = font.Charset;
  return f;
}

namespace {

// Decodes the watermark file into `mark`. Params of its own keep the picture's file
// parameters (metadata, resolution, layout, encoding settings) for the picture's save.
// A file that cannot be decoded gives false; running out of memory while decoding it
// throws std::bad_alloc instead, so that the picture fails rather than being saved
// without its watermark as if all had gone well.
bool DecodeWatermark(const QString& path, ImageBuffer& mark) {
  ImageParams markParams;
  const FileResult loaded = LoadImageAuto(path, mark, markParams);
  if (!loaded && loaded.error == RunText::NotEnoughMemory()) throw std::bad_alloc();
  return loaded && !mark.IsEmpty();
}

}  // namespace

void ApplyWatermarkStep(LayerStack& stack, const TaskSettings& settings,
                        const QString& fileNameText, Color compositeBackground) {
  stack.CompositeBackground = compositeBackground;
  stack.SetCurrent(0);
  const int baseWidth = stack.Base().Width();
  const int baseHeight = stack.Base().Height();

  // 1. The watermark image as a layer over the picture.
  const QString& path = settings.WatermarkImagePath;
  if (!path.isEmpty() && QFileInfo(path).isFile()) {
    ImageBuffer mark;
    if (DecodeWatermark(path, mark)) {
      const int w = mark.Width(), h = mark.Height();
      stack.AddLayer(std::move(mark));
      Layer& layer = stack.CurrentLayer();
      layer.Opacity = std::clamp(settings.ImageOpacity, 0, 255);
      // An unknown position leaves the image at the picture's top-left.
      const PlacementPoint at =
          WatermarkPlacement(settings.ImagePosition, settings.ImageX, settings.ImageY, baseWidth,
                             baseHeight, w, h)
              .value_or(PlacementPoint{0, 0});
      layer.PosX = at.X;
      layer.PosY = at.Y;
      // The text goes into the picture, under the watermark image.
      stack.SetCurrent(0);
    }
  }

  // 2. The text, drawn into the picture itself.
  if (!settings.WatermarkText.isEmpty() || settings.AsFilename) {
    const QString text = settings.AsFilename ? fileNameText : settings.WatermarkText;
    if (!SplitTextLines(text).isEmpty()) {
      if (!TextEngineAvailable()) {
        stack.ClearLayers();
        throw std::runtime_error("Watermark text cannot be drawn: no text engine");
      }
      const TextFont font = ToTextFont(settings.WatermarkFont);
      const TextExtent extent = MeasureText(text, font);
      // An unknown position puts the text at its margins.
      const PlacementPoint at =
          WatermarkPlacement(settings.TextPosition, settings.TextX, settings.TextY, baseWidth,
                             baseHeight, extent.Width, extent.Height)
              .value_or(PlacementPoint{settings.TextX, settings.TextY});
      ImageOps::TextOut(stack.Base(), at.X, at.Y, true, settings.TextRotate, font, text);
    }
  }

  // 3. Always flatten, also when nothing was added.
  if (!stack.MergeLayers()) throw std::bad_alloc();
}
