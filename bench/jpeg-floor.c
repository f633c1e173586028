/* The floors of the resize comparison, with libjpeg in one process, without the pipe and the
 * PPM text of djpeg | cjpeg:
 *   jpeg-floor OUTDIR FILE...  decodes each JPEG at full size and encodes it again
 *                              (quality 90, optimised Huffman tables, 4:2:0) into OUTDIR;
 *   jpeg-floor -d FILE...      only decodes each JPEG at full size, a few rows at a time into
 *                              one small buffer that is then dropped (no full-size image).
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

static int DecodeOnly(const char* in) {
  FILE* f = fopen(in, "rb");
  if (!f) return 1;
  struct jpeg_decompress_struct d;
  struct jpeg_error_mgr de;
  d.err = jpeg_std_error(&de);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  const size_t stride = (size_t)d.output_width * (size_t)d.output_components;
  const int rowCount = d.rec_outbuf_height > 0 ? d.rec_outbuf_height : 1;
  unsigned char* rows = malloc(stride * (size_t)rowCount);
  if (!rows) return 1;
  JSAMPROW ptrs[16];
  for (int i = 0; i < rowCount && i < 16; ++i) ptrs[i] = rows + stride * (size_t)i;
  while (d.output_scanline < d.output_height)
    jpeg_read_scanlines(&d, ptrs, (JDIMENSION)(rowCount < 16 ? rowCount : 16));
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  fclose(f);
  free(rows);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: jpeg-floor OUTDIR FILE... | jpeg-floor -d FILE...\n");
    return 2;
  }
  int failed = 0;
  if (strcmp(argv[1], "-d") == 0) {
    for (int i = 2; i < argc; ++i) failed |= DecodeOnly(argv[i]);
    return failed;
  }
  for (int i = 2; i < argc; ++i) failed |= Recode(argv[i], argv[1]);
  return failed;
}
