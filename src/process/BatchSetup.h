#pragma once
// How a run is spread over the cores and which image processors its workers use. Every
// front end (the command line, the batch window) sets its runs up through this one
// function, so the same images, tasks and settings give the same workers, the same
// threads per image and therefore the same log lines and output bytes from each of them.
#include <memory>
#include <vector>

#include "process/BatchEngine.h"

// The processors of one run, owned here and lent to the engine; they must outlive it.
struct BatchProcessors {
  std::vector<std::unique_ptr<ImageProcessor>> owned;
  std::vector<ImageProcessor*> list;  // what the engine's constructor takes
};

// Sets input.Jobs (jobs > 0: that many images at once; otherwise one per core) and
// input.ThreadsPerImage (the cores shared among those images, at least one each, so that
// images and their operations together never ask for more threads than there are cores),
// and creates one processing pipeline per worker the engine will use: as many as images go
// at once, none for a copy run; each pipeline auto-orients when input.AutoOrient says so
// and decodes fast when input.FastDecode does.
// May throw std::bad_alloc.
BatchProcessors SetUpBatchRun(BatchInput& input, int jobs);
