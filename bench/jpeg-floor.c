/* The floor of the resize comparison: decode each JPEG at full size and encode it again
 * (quality 90, optimised Huffman tables, 4:2:0) with libjpeg in one process, without the
 * pipe and the PPM text of djpeg | cjpeg. Usage: jpeg-floor OUTDIR FILE...
 * Built by compare-peers.sh with the system compiler. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

static int Recode(const char* in, const char* outDir) {
  FILE* f = fopen(in, "rb");
  if (!f) return 1;
  struct jpeg_decompress_struct d;
  struct jpeg_compress_struct c;
  struct jpeg_error_mgr de, ce;
  d.err = jpeg_std_error(&de);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  const size_t stride = (size_t)d.output_width * (size_t)d.output_components;
  unsigned char* pixels = malloc(stride * d.output_height);
  if (!pixels) return 1;
  while (d.output_scanline < d.output_height) {
    JSAMPROW rows[16];
    int n = 0;
    for (; n < 16 && d.output_scanline + (unsigned)n < d.output_height; ++n)
      rows[n] = pixels + stride * (d.output_scanline + (unsigned)n);
    jpeg_read_scanlines(&d, rows, (JDIMENSION)n);
  }
  jpeg_finish_decompress(&d);
  fclose(f);

  const char* base = strrchr(in, '/');
  base = base ? base + 1 : in;
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", outDir, base);
  FILE* o = fopen(path, "wb");
  if (!o) return 1;
  c.err = jpeg_std_error(&ce);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, o);
  c.image_width = d.output_width;
  c.image_height = d.output_height;
  c.input_components = d.output_components;
  c.in_color_space = d.out_color_space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  c.optimize_coding = TRUE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = pixels + stride * c.next_scanline;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  fclose(o);
  free(pixels);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: jpeg-floor OUTDIR FILE...\n");
    return 2;
  }
  int failed = 0;
  for (int i = 2; i < argc; ++i) failed |= Recode(argv[i], argv[1]);
  return failed;
}
