/* A complete C host of the fpsensor library, through its flat C interface: opens the first
 * sensor, calibrates its exposure, captures one image and writes it as a PGM file.
 *
 *   host OUT.pgm
 *
 * Without a sensor, run it with FPSENSOR_SIMULATOR=1 in the environment. Exit status 0 on
 * success, else the library's result code (or 64 for a bad command line, 74 for a file error).
 * Valid C99; build it with the flags of `pkg-config --cflags --libs fpsensor_c`. */
#include <fpsensor_c.h>

#include <stdio.h>
#include <stdlib.h>

/* Reports the quality of each frame of the timed capture; returning 0 lets it go on. It runs on
 * the capturing thread, inside fpsensor_get_image_ex. */
static int32_t FPSENSOR_CALL on_frame(uintptr_t user_value, CaptureStatus* status) {
  int* frames = (int*)user_value;
  if (status->result == kResultOk && status->quality > 0) {
    ++*frames;
    printf("frame quality %d\n", (int)status->quality);
  }
  return 0;
}

static int32_t check(const char* what, int32_t result) {
  if (result != kResultOk) {
    fprintf(stderr, "host: %s failed: %s (%d)\n", what, fpsensor_result_text(result), (int)result);
  }
  return result;
}

int main(int argc, char** argv) {
  const fpsensor_version_info* loaded = fpsensor_version();
  fpsensor_sensor* sensor = NULL;
  uint8_t* image = NULL;
  int frames = 0;
  int32_t r;
  FILE* file;
  int written;

  if (argc != 2) {
    fprintf(stderr, "usage: host OUT.pgm\n");
    return 64;
  }
  /* The header names the version built against, the library the one loaded. */
  printf("fpsensor %s (library %s)\n", FPSENSOR_VERSION_STRING, loaded->text);
  if (loaded->major != FPSENSOR_VERSION_MAJOR) {
    fprintf(stderr, "host: built for version %d of the library, loaded %d\n",
            FPSENSOR_VERSION_MAJOR, (int)loaded->major);
    return 69;
  }
  image = (uint8_t*)malloc(FPSENSOR_IMAGE_SIZE);
  if (image == NULL) {
    return kResultFailed;
  }
  if (check("fpsensor_create", fpsensor_create(&sensor)) != kResultOk) {
    free(image);
    return kResultCannotCreate;
  }
  r = check("fpsensor_open", fpsensor_open(sensor, AnyDevice));
  if (r == kResultOk) {
    /* A new sensor (the simulated one too) needs its exposure chosen once; the library keeps
     * the result in its settings file. */
    r = check("fpsensor_calibrate_exposure", fpsensor_calibrate_exposure(sensor));
  }
  if (r == kResultOk) {
    fpsensor_set_callback(sensor, 1, on_frame, (uintptr_t)&frames);
    r = check("fpsensor_get_image_ex", fpsensor_get_image_ex(sensor, image, 10000, NULL));
    fpsensor_set_callback(sensor, 1, NULL, 0);
  }
  fpsensor_destroy(sensor); /* also writes the settings file */
  if (r != kResultOk) {
    free(image);
    return r;
  }
  file = fopen(argv[1], "wb");
  written = file != NULL &&
            fprintf(file, "P5\n%d %d\n255\n", FPSENSOR_IMAGE_WIDTH, FPSENSOR_IMAGE_HEIGHT) > 0 &&
            fwrite(image, 1, FPSENSOR_IMAGE_SIZE, file) == FPSENSOR_IMAGE_SIZE;
  free(image);
  if (file == NULL || fclose(file) != 0 || !written) {
    perror(argv[1]);
    return 74;
  }
  printf("image written to %s after %d good frames\n", argv[1], frames);
  return 0;
}
