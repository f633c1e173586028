#pragma once
// Camera RAW identification by the raw decoder itself. Headerless sensor dumps carry no
// signature (the decoder knows them by their file size), so format detection asks the
// decoder whether it recognises a file that matched no signature.
#include <QString>

namespace codecs {

// True when the raw decoder identifies the file at `path` as a camera raw file it can
// read (maker and model known, size sane). Reads only what identification needs.
bool IdentifyRaw(const QString& path);

}  // namespace codecs
