#pragma once
// The per-image pipeline of a processing run: load, information read, EXIF orientation
// (when the run auto-orients), encoding options, metadata removal, the image operations in
// their fixed order, watermark, save, reset.
#include <QString>
#include <array>
#include <memory>
#include <optional>

#include "imagefiles/ImageFileIO.h"
#include "imaging/ImageOps.h"
#include "imaging/LayerStack.h"
#include "process/BatchEngine.h"
#include "process/ResizeOnLoad.h"
#include "process/WatermarkStep.h"
#include "tasks/TaskKind.h"
#include "tasks/TaskList.h"
#include "tasks/TaskSettings.h"

// Which tasks take part, looked up once per run instead of once per image and step.
class CheckedTasks {
 public:
  CheckedTasks() { flags_.fill(false); }
  explicit CheckedTasks(const TaskList& tasks);
  bool operator()(TaskKind kind) const { return flags_[size_t(kind)]; }
  void Set(TaskKind kind, bool on) { flags_[size_t(kind)] = on; }

 private:
  std::array<bool, 15> flags_;
};

// The resize target of one image, or none (ResizeType 0: the image keeps its size).
// A size in inches or centimetres is a print size at the settings' DPI: the pixel size is
// the print size times DPI, and `dpi` is the resolution the output file records so that it
// prints at that size (0: the source's resolution stays). With NoEnlarge, an image whose
// output would be larger than its recorded size (the size Percent is taken of) in width or
// height is not resized at all; with proportions kept only the side given a target counts.
struct ResizeCall {
  bool resize = false;
  int width = 0;
  int height = 0;
  int dpi = 0;
  ResampleFilter filter = ResampleFilter::rfLanczos3;
};
ResizeCall ComputeResize(const TaskSettings& settings, int originalWidth, int originalHeight);
ResampleFilter ResampleFilterFromIndex(int index);

// Copies the encoding options of the settings into the params (every image, whether or
// not Convert is checked).
void ApplyEncodingOptions(const TaskSettings& settings, ImageParams& params);

// Steps resize .. watermark on the stack's base layer. `originalWidth/Height` are the
// source's recorded size; `fileNameText` is the text drawn when the watermark uses the file
// name. Shared by the batch and the processed preview.
// An operation drops the picture (leaves it empty) when memory for its result is lacking,
// or when a resize or crop asks for a size no picture can have; the steps then stop and
// the one that left no picture is returned. std::nullopt when every step gave a picture.
std::optional<TaskKind> ApplyTaskSteps(LayerStack& stack, const TaskSettings& settings,
                                       const CheckedTasks& checked, int originalWidth,
                                       int originalHeight, const QString& fileNameText);
// Why the step ApplyTaskSteps returned left no picture, as the image's failure message
// (the batch log and the processed preview give the same text).
QString DroppedPictureText(TaskKind step);

class Pipeline : public ImageProcessor {
 public:
  Pipeline(const TaskSettings& settings, const TaskList& tasks,
           Color compositeBackground = kBatchCompositeBackground);

  // Sets up, on the calling thread, the libraries this run's steps use that allocate on
  // first use: the watermark font and text drawing (when a text watermark is checked), the
  // metadata library, and the CMYK profile (when JPEG output may be CMYK). The batch
  // engine calls it on each worker before any image is decoded; a preview thread calls it
  // before its first image.
  void Prepare() override;
  // Auto-orient: before the tasks, an image whose EXIF orientation is 2..8 is turned
  // upright and its EXIF says 1 (see AutoOrient.h). Off unless set.
  void SetAutoOrient(bool on) {
    autoOrient_ = on;
    resizeOnLoad_.reset();
  }
  bool AutoOrient() const { return autoOrient_; }
  // Fast decode: an image that the resize reduces enough may be decoded at a reduced size
  // where its format offers one (JPEG's 1/2, 1/4, 1/8 scaling, a camera raw's half
  // size; see ResizeOnLoad.h), and the
  // resampler then finishes the size. Faster, not byte-identical to the exact mode. Off
  // unless set.
  void SetFastDecode(bool on) {
    fastDecode_ = on;
    resizeOnLoad_.reset();
  }
  bool FastDecode() const { return fastDecode_; }
  // Load, steps, save. Every failure, including std::bad_alloc anywhere on the way (then
  // "Not enough memory"), is returned as false with a message; the pipeline is ready for
  // the next image either way.
  bool ProcessImage(const ProcessJob& job, QString& error) override;

  // The working image between steps and its file params (tests and the preview look at
  // them).
  LayerStack& Stack() { return stack_; }
  ImageFileIO& FileIO() { return io_; }

 private:
  TaskSettings settings_;
  CheckedTasks checked_;
  bool autoOrient_ = false;
  bool fastDecode_ = false;
  // Made on the first image after the options are set (it holds their values).
  std::unique_ptr<ResizeOnLoad> resizeOnLoad_;
  LayerStack stack_;
  ImageFileIO io_;
};
