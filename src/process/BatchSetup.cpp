/*
 * Sets input.Jobs and input.ThreadsPerImage from the core count, then creates one Pipeline per
 * worker; the returned owned list keeps each alive and the engine gets its raw pointer.
 */
#include "process/BatchSetup.h"

#include <QThread>
#include <algorithm>

#include "process/Pipeline.h"

BatchProcessors SetUpBatchRun(BatchInput& input, int jobs) {
  const int cores = std::max(1, QThread::idealThreadCount());
  input.Jobs = jobs > 0 ? jobs : cores;
  // For example, 8 cores and jobs 3 give 2 threads per image, and more jobs than cores give 1.
  input.ThreadsPerImage = std::max(1, cores / input.Jobs);

  BatchProcessors p;
  if (input.IsCopyRun()) return p;
  const int64_t images = static_cast<int64_t>(input.Images.size());
  const int workers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(input.Jobs, images)));
  p.owned.reserve(static_cast<size_t>(workers));
  p.list.reserve(static_cast<size_t>(workers));
  for (int k = 0; k < workers; ++k) {
    auto pipeline = std::make_unique<Pipeline>(input.Settings, input.Tasks);
    pipeline->SetAutoOrient(input.AutoOrient);
    pipeline->SetFastDecode(input.FastDecode);
    p.owned.push_back(std::move(pipeline));
    p.list.push_back(p.owned.back().get());
  }
  return p;
}
