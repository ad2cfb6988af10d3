/*===- LibraryVarints.c - The writer library's own varints ----------------===*
 *
 * The writer library keeps its varint helpers static: compiled here with
 * its whole source, they are reachable by a test that compares our packing
 * with them. Nothing else of the library is used.
 *
 *===----------------------------------------------------------------------===*/

#include "fstapi.c"

unsigned char *quorvTestLibraryVarintBefore(unsigned char *end,
                                            uint32_t value) {
  return fstCopyVarint32ToLeft(end, value);
}

uint32_t quorvTestLibraryReadVarint(unsigned char *bytes, int *length) {
  return fstGetVarint32(bytes, length);
}

uint32_t quorvTestLibraryVarintLength(unsigned char *bytes) {
  return fstGetVarint32Length(bytes);
}

/* The letters the library's reader gives a one-bit code that is not 0 or
   1, indexed by its bits 1 to 3. */
const char *quorvTestLibraryOneBitLetters(void) { return FST_RCV_STR; }
