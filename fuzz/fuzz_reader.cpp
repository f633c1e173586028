// libFuzzer entry point for one built-in reader (FUZZ_READER names it). The input is
// parsed in information mode and decoded; small decoded images are re-encoded in
// memory and decoded again where the codec has an in-memory coder.
#include <cstdint>
#include <cstdlib>

#include "imagefiles/codecs/Codec.h"
#include "imagefiles/codecs/CodecSupport.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads every byte of the decoded picture so that uninitialised or short rows show up.
unsigned Touch(const ImageBuffer& img) {
  unsigned sum = 0;
  const int n = int((int64_t(img.Width()) * ImageBuffer::BitsPerPixel(img.Format()) + 7) / 8);
  for (int y = 0; y < img.Height(); ++y)
    for (int i = 0; i < n; ++i) sum += img.Row(y)[i];
  if (const ImageBuffer* a = img.AlphaIfAny())
    for (int y = 0; y < a->Height(); ++y)
      for (int x = 0; x < a->Width(); ++x) sum += a->Row(y)[x];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CodecInput in{QString(), data, size};
  ImageParams info;
  QString error;
  const bool infoOk = codecs::FUZZ_READER(in, nullptr, info, error);
  // Huge pictures are legal up to MaxPixels but make every run slow; their headers have
  // been parsed above, the pixel loops are the same as for small ones.
  if (infoOk && int64_t(info.Width) * info.Height > (int64_t(1) << 18)) return 0;

  ImageBuffer img;
  ImageParams params;
  if (!codecs::FUZZ_READER(in, &img, params, error)) return 0;
  Check(infoOk);
  Check(!img.IsEmpty());
  Check(img.Width() == params.Width && img.Height() == params.Height);
  Check(int64_t(img.Width()) * img.Height() <= ImageBuffer::MaxPixels);
  if (img.HasAlpha()) {
    const ImageBuffer* a = img.AlphaIfAny();
    Check(a->Width() == img.Width() && a->Height() == img.Height());
  }
  volatile unsigned sink = Touch(img);
  (void)sink;

#if defined(FUZZ_CODEC_Bmp) || defined(FUZZ_CODEC_Pcx) || defined(FUZZ_CODEC_Dcx)
  if (int64_t(img.Width()) * img.Height() <= 4096) {
    codecs::ByteWriter out;
    ImageBuffer again;
    ImageParams p2;
#if defined(FUZZ_CODEC_Bmp)
    codecs::DibOptions opt;
    opt.bitCount = params.BitsPerSample <= 8 ? (params.BitsPerSample == 1 ? 1 : 8) : 24;
    opt.rle = opt.bitCount == 8;
    size_t pixelOffset = 0;
    Check(codecs::EncodeDib(img, params, opt, out, pixelOffset, error));
    Check(codecs::DecodeDib(out.buffer().data(), out.size(), int64_t(pixelOffset), false, &again, p2, error));
#else
    Check(codecs::EncodePcx(img, params, out, error));
    Check(codecs::ReadPcx(CodecInput{QString(), out.buffer().data(), out.size()}, &again, p2, error));
#endif
    Check(again.Width() == img.Width() && again.Height() == img.Height());
  }
#endif
  return 0;
}
