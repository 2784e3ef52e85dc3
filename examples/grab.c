/*
 * qv-grab: connects to the camera module, prints its version, fetches one
 * frame and writes it to a file.
 *
 *   qv-grab [FILE]     (default frame.pgm)
 *
 * A frame of 1 or 2 bytes per pixel (grey, or YUYV 4:2:2) is written as a
 * PGM image of its luma; any other layout as the frame's raw bytes.
 * libqv's own progress lines and this program's messages go to standard
 * error, so that FILE may be /dev/stdout.
 */
#include <qv.h>

#include <stdio.h>
#include <stdlib.h>

/* libqv's lines, through its log hook. */
static void log_to_stderr(const char *text, void *param)
{
	(void)param;
	fputs(text, stderr);
}

/* Writes the luma of a grey (bpp 1) or YUYV (bpp 2) frame as binary PGM. */
static int write_pgm(FILE *out, const qv_frame *f, int bpp)
{
	int x, y;
	if (fprintf(out, "P5\n%d %d\n255\n", (int)f->width, (int)f->height) < 0)
		return -1;
	for (y = 0; y < f->height; y++) {
		const uint8_t *row = f->data + (size_t)f->stride * (size_t)y;
		for (x = 0; x < f->width; x++)
			if (putc(row[(size_t)x * (size_t)bpp], out) == EOF)
				return -1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	const char *path = argc > 1 ? argv[1] : "frame.pgm";
	qv_version_info version;
	qv_frame frame;
	FILE *out;
	int bpp, r, status = 1;

	qv_set_log_cb(log_to_stderr, NULL);
	r = qv_init();
	if (r != 0) {
		fprintf(stderr, "qv-grab: cannot connect to the module (qv_init: %s)\n",
		        qv_strerror(r));
		return 1;
	}
	r = qv_version(&version);
	if (r != 0) {
		fprintf(stderr, "qv-grab: qv_version failed: %s\n", qv_strerror(r));
		goto done;
	}
	fprintf(stderr, "module version: 0x%08x\n", (unsigned)version.version);

	r = qv_get_frame(&frame);
	if (r != 0) {
		fprintf(stderr, "qv-grab: qv_get_frame failed: %s\n", qv_strerror(r));
		goto done;
	}
	bpp = frame.width > 0 ? frame.stride / frame.width : 0;
	out = fopen(path, "wb");
	if (!out) {
		perror(path);
	} else {
		int ok;
		if ((bpp == 1 || bpp == 2) && frame.height > 0 &&
		    (long long)frame.stride * frame.height <= frame.size)
			ok = write_pgm(out, &frame, bpp) == 0;
		else
			ok = fwrite(frame.data, 1, (size_t)frame.size, out) == (size_t)frame.size;
		if (fclose(out) != 0)
			ok = 0;
		if (ok) {
			fprintf(stderr, "frame: %d x %d, stride %d, %d bytes -> %s\n", (int)frame.width,
			       (int)frame.height, (int)frame.stride, (int)frame.size, path);
			status = 0;
		} else {
			fprintf(stderr, "qv-grab: cannot write %s\n", path);
		}
	}
	qv_release_frame(&frame);
done:
	qv_uninit();
	return status;
}
