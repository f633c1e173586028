#pragma once
// The watermark step of the per-image pipeline: an optional watermark image as a layer of
// its own, an optional text drawn into the picture under it, and the merge into one flat
// picture.
#include <QString>

#include "imaging/ImageBuffer.h"
#include "imaging/TextDraw.h"

class LayerStack;
struct TaskSettings;
struct WatermarkFont;

// The background the merged canvas starts from: the batch run composes on the button-face
// grey, the preview on white.
inline constexpr Color kBatchCompositeBackground = 0xF0F0F0;
inline constexpr Color kPreviewCompositeBackground = 0xFFFFFF;

TextFont ToTextFont(const WatermarkFont& font);

// Runs the watermark step on a stack that holds the picture as its base layer.
// - WatermarkImagePath naming an existing file: the file is decoded by its content through a
//   reader of its own (the picture's reader and its parameters stay untouched) and laid over
//   the picture at ImagePosition with ImageX/ImageY margins and ImageOpacity. A file that
//   cannot be decoded is left out; the step goes on. Lack of memory to decode it is not
//   such a file: it throws std::bad_alloc.
// - WatermarkText, or fileNameText when AsFilename is set: drawn into the base layer at
//   TextPosition with TextX/TextY margins, rotated by TextRotate, antialiased.
// - The layers are always merged on compositeBackground; the base becomes flat Rgb24.
// Throws std::runtime_error when text cannot be drawn (no QGuiApplication), std::bad_alloc
// when the merged canvas cannot be allocated; the base is then left empty or without the
// text, never silently saved as if watermarked.
void ApplyWatermarkStep(LayerStack& stack, const TaskSettings& settings,
                        const QString& fileNameText, Color compositeBackground);
