/*
 * C interface of the on-device transducer engine. The native core calls init_kestrowave_asr from
 * its model loader, and kestrowave_transcribe_file / free_kestrowave_result from its
 * transcription routine, one transcription at a time.
 */
#ifndef KESTROWAVE_KESTROWAVE_H
#define KESTROWAVE_KESTROWAVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The outcome of one transcription. Allocated with the C allocator (both strings are strdup
 * copies) and handed to the caller, who gives it back whole through free_kestrowave_result.
 * On success: text set, error NULL, success 1. On failure: text NULL, both figures 0, success 0,
 * error set.
 */
typedef struct KestrowaveResult {
    char* text;         /* NUL-terminated UTF-8 transcript; NULL on failure */
    float confidence;
    float rtfx;         /* seconds of processing per second of audio; 0 when the duration is not > 0 */
    int32_t success;    /* 1 on success, 0 on failure */
    char* error;        /* NUL-terminated UTF-8 failure message; NULL on success */
} KestrowaveResult;

/* 1 when the engine is ready, else 0. Does not start anything. */
int32_t is_kestrowave_available(void);

/* Blocks until the engine is ready: 1 when it is (also when it already was), 0 when preparing it
 * failed. Once ready, the engine stays ready for the rest of the process. */
int32_t init_kestrowave_asr(void);

/* Transcribes the audio file at `path` (NUL-terminated UTF-8) with the ready engine and blocks
 * until done. Never returns NULL. Calls must not overlap. */
KestrowaveResult* kestrowave_transcribe_file(const char* path);

/* 1 when the engine's model files are present on this machine, so that preparing the engine
 * needs no download, else 0: the repository's compiled models (each a folder with its
 * "coremldata.bin" and "model.onnx") and its vocabulary. Does not start anything. */
int32_t kestrowave_models_present(void);

/* Progress of kestrowave_fetch_models: bytes of the model files on disk so far and the total the
 * model hub's listing gives (0 until the listing has arrived). Return 0 to go on, anything else
 * to stop the fetch. Called on the thread that called kestrowave_fetch_models. */
typedef int32_t (*kestrowave_fetch_progress_fn)(uint64_t received, uint64_t total, void* user);

/* Fetches the engine's model files from the model hub into its cache folder without preparing
 * the engine, and blocks until done. Returns 1 when the files are all present (at once when they
 * already were), -1 when `progress` asked to stop (files that arrived whole are kept for the next
 * call), 0 on failure: then *error, when `error` is not NULL, receives the reason as a
 * NUL-terminated UTF-8 text allocated with the C allocator, which the caller frees with free().
 * A copy already in the cache folder is replaced only once a complete new one has arrived.
 * `progress` may be NULL. */
int32_t kestrowave_fetch_models(kestrowave_fetch_progress_fn progress, void* user, char** error);

/* Releases a record returned by kestrowave_transcribe_file and its strings; NULL is ignored. */
void free_kestrowave_result(KestrowaveResult* result);

#ifdef __cplusplus
}
#endif

#endif /* KESTROWAVE_KESTROWAVE_H */
