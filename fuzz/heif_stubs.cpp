// The HEIF fuzz target builds the codec without the imaging library: one thread per image.
#include "imaging/ImageOps.h"

namespace ImageOps {
int ThreadBudget() { return 1; }
}  // namespace ImageOps
