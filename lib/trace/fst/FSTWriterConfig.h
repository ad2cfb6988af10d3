/*===- FSTWriterConfig.h - The FST writer library's file operations -------===*
 *
 * The configuration include of GTKWave's FST writer library (its
 * FST_CONFIG_INCLUDE), compiled into its C sources only. Besides the
 * library's own configuration it routes every file operation of the library
 * through FSTWriterFiles: the library checks none of their results and
 * removes what a trace path names before it creates its file, so the
 * runtime opens the trace file itself, allows only the writer's side files
 * to be removed, opens the scratch files in the temporary directory of the
 * host, unlinked and close-on-exec, and reports the first failed write of
 * any of the library's files.
 *
 * Its allocations are checked too: the library uses most of them unchecked,
 * so an allocation that fails is the runtime's out-of-memory fatal error
 * here, before the library can touch a null pointer. And it stays silent:
 * what it would print on the standard streams becomes a debug line of the
 * writer's instance, and its mappings never fail in a way it would print.
 *
 * The system headers come first, so that the names below change only the
 * library's own calls.
 *
 *===----------------------------------------------------------------------===*/

#ifndef QUORV_TAV_RUNTIME_FSTWRITERCONFIG_H
#define QUORV_TAV_RUNTIME_FSTWRITERCONFIG_H

#include "fst_config.h"

#include <alloca.h>
#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#ifdef __cplusplus
extern "C" {
#endif

FILE *quorvFstFopen(const char *path, const char *mode);
FILE *quorvFstTmpfile(void);
int quorvFstUnlink(const char *path);
int quorvFstRename(const char *from, const char *to);
size_t quorvFstFwrite(const void *data, size_t size, size_t count, FILE *file);
size_t quorvFstFread(void *data, size_t size, size_t count, FILE *file);
int quorvFstFputc(int c, FILE *file);
int quorvFstFprintf(FILE *file, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int quorvFstFflush(FILE *file);
int quorvFstFclose(FILE *file);
int quorvFstFseeko(FILE *file, off_t offset, int whence);
int quorvFstFtruncate(int fd, off_t length);
void *quorvFstMmap(void *address, size_t length, int protection, int flags,
                   int fd, off_t offset);
int quorvFstDup(int fd);
void quorvFstPerror(const char *text);
void *quorvFstMalloc(size_t size);
void *quorvFstCalloc(size_t count, size_t size);
void *quorvFstRealloc(void *memory, size_t size);
char *quorvFstStrdup(const char *text);
void quorvFstFree(void *memory);

#ifdef __cplusplus
}
#endif

#ifndef QUORV_TAV_FST_WRITER_FILES_IMPLEMENTATION
#define fopen quorvFstFopen
#define tmpfile quorvFstTmpfile
#define unlink quorvFstUnlink
#define rename quorvFstRename
#define fwrite quorvFstFwrite
#define fread quorvFstFread
#define fputc quorvFstFputc
#define fprintf quorvFstFprintf
#define fflush quorvFstFflush
#define fclose quorvFstFclose
#define fseeko quorvFstFseeko
#define ftruncate quorvFstFtruncate
#define mmap quorvFstMmap
#define dup quorvFstDup
#define perror quorvFstPerror
#define malloc quorvFstMalloc
#define calloc quorvFstCalloc
#define realloc quorvFstRealloc
#define strdup quorvFstStrdup
#define free quorvFstFree
#endif

#endif
