// qzUACWrapper.dll: the broker and crypto-server exports, one entry each.
//
// Every one of them needs its interface pointer (broker_state.h), which nothing sets in this
// build: each export gives the "not initialised" result (-1; QKA_File_Close4Vista 0) and touches
// none of its outputs. The broker work replaces these bodies with the calling pattern: arguments
// packed into automation types, the method called, its error code and text copied out on a
// non-zero result. Parameter names are in qz/elevation/uac_wrapper.h.
#include "broker_state.h"
#include "qz/elevation/uac_wrapper.h"

namespace {

// The result of a broker export while the broker pointer is unset (always, in this build).
constexpr int kNoBroker = QZ_UAC_NOT_INITIALISED;
// The same for the crypto-server exports.
constexpr int kNoCryptoServer = QZ_UAC_NOT_INITIALISED;
// QKA_File_Close4Vista reports success even without a broker: there is nothing left open.
constexpr int kClosed = 0;

}  // namespace

extern "C" {

// ---- Certificate and key store ------------------------------------------------------------------

QZ_EXPORT int QZ_STDCALL VRQZ_PutCertKeyToHard4Vista(const char*, const void*, const BYTE*, int,
                                                     const BYTE*, int, const BYTE*, int,
                                                     const BYTE*, int, const BYTE*, int, int,
                                                     const char*, int, int*, char*) {
  // The trailing int* and char* are left as the caller set them, so after -1 they hold no error
  // code or text. A caller that prints them has to fill them first.
  return kNoBroker;
}
// This takes the list of VRQZ_PutCertKeyToHard4Vista without its const void*, and without the
// const char* and int that stand just before the two outputs there. The five pointer and length
// pairs keep their order.
QZ_EXPORT int QZ_STDCALL VRQZ_PutCertKeyToHard_PRI4Vista(const char*, const BYTE*, int,
                                                         const BYTE*, int, const BYTE*, int,
                                                         const BYTE*, int, const BYTE*, int, int,
                                                         int*, char*) {
  return kNoBroker;
}
// The parameters are unnamed and unused here, yet the list is still part of the binary contract.
// Where QZ_STDCALL stands for the 32-bit stdcall convention, the called function removes its
// arguments from the stack, so one parameter more or less would unbalance a caller built against
// the header.
QZ_EXPORT int QZ_STDCALL VRQZ_PutCertKeyToFile_Drv4Vista(const char*, const char*, const void*,
                                                         const BYTE*, int, const BYTE*, int,
                                                         const BYTE*, int, const BYTE*, int,
                                                         const BYTE*, int, int, const void*, int*,
                                                         char*) {
  return kNoBroker;
}
// Both const void* parameters of VRQZ_PutCertKeyToFile_Drv4Vista are absent here, so the two
// function types are not interchangeable although the five data pairs match.
QZ_EXPORT int QZ_STDCALL VRQZ_PutCertKeyToFile_PRI_Drv4Vista(const char*, const char*,
                                                             const BYTE*, int, const BYTE*, int,
                                                             const BYTE*, int, const BYTE*, int,
                                                             const BYTE*, int, int, int*, char*) {
  return kNoBroker;
}
// The second argument is 16-bit text, not a narrow string like the first. A caller has to convert
// it before the call.
QZ_EXPORT int QZ_STDCALL VRQZ_DeleteCertKeyFromHard4Vista(const char*, const WCHAR*, int*, char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ_DeleteCertKeyFromHard_PRI4Vista(const char*, int*, char*) {
  return kNoBroker;
}
// The int comes first here, whereas VRQZ_DeleteCertKeyFromHard4Vista starts with the string. Code
// that moves from one to the other must reorder its arguments.
QZ_EXPORT int QZ_STDCALL VRQZ30_DeleteCertKeyFromHard4Vista(int, const char*, int*, char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ_DeleteCertKeyFromFile_PRI_Drv4Vista(const char*, const char*, int*,
                                                                  char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ30_DeleteCertKeyFromFile4Vista(const char*, const char*, int*,
                                                            char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ_DeleteCertKeyFromFile_Drv4Vista(const char*, const char*,
                                                              const void*, int*, char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ30_Delete_Cert4Vista(int, const char*, int, int*, char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ30_Delete_Key4Vista(const char*, int, int*, char*) {
  return kNoBroker;
}
// Six text arguments follow the int, and the fourth of them is the wide one. The narrow ones share
// a type, so the compiler cannot catch two of them in the wrong order.
QZ_EXPORT int QZ_STDCALL VRQZ_ChangePwd_Hard4Vista(int, const char*, const char*, const char*,
                                                   const WCHAR*, const char*, const char*, int*,
                                                   char*) {
  return kNoBroker;
}
// With no code and text pair in the list, the return value is the only way this export can report
// a failure.
QZ_EXPORT int QZ_STDCALL VRQZ_ChangePwd_File_Drv_VRCA4Vista(const char*, const QzvCertInfoBlock*,
                                                            const QzvKeyInfoBlock*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ30_Write_Cert_Block4Vista(int, const QzvCertInfoBlock*, int, int*,
                                                       char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ30_Write_Key_Block4Vista(const QzvKeyInfoBlock*, int, int*, char*) {
  return kNoBroker;
}
// The final 2 is part of the exported name. Callers and the export test look the function up by
// its exact spelling, so it cannot be dropped as a tidy-up.
QZ_EXPORT int QZ_STDCALL VRQZ30_PutCertKeyToFile4Vista2(const char*, const BIN*, const BIN*,
                                                        const char*, int, int*, char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ30_PutCertKeyToHard4Vista(const BIN*, const BIN*, const char*, int,
                                                       int*, char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ30_Write_Key4Vista(const BIN*, const BIN*, const char*, int, int*,
                                                char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ30_Write_Cert4Vista(int, const char*, const BIN*, int, const char*,
                                                 int, int*, char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ30_Link_Key_Cert4Vista(const BIN*, const char*, int, int*, char*) {
  return kNoBroker;
}
// Neither this export nor the storage exports after it, up to VRQZ_Store_AddObject4Vista, have an
// error code or text output, so callers learn nothing beyond the result.
QZ_EXPORT int QZ_STDCALL QKA_PutCertificateToStorage4Vista(const char*, const char*, int,
                                                           const BIN*) {
  return kNoBroker;
}
// The extra string sits before the BIN pointer rather than at the end of the list of
// QKA_PutCertificateToStorage4Vista.
QZ_EXPORT int QZ_STDCALL QKA_PutCertificateToStorageEx4Vista(const char*, const char*, int,
                                                             const char*, const BIN*) {
  return kNoBroker;
}
// The int is the second argument here but the last one in the forRootCA export, and the
// forGPKIRootCA export takes a fourth string instead. Check the order when copying a call between
// them.
QZ_EXPORT int QZ_STDCALL QKA_DeleteCertificateFromStorageEx4Vista(const char*, int, const char*,
                                                                  const char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL QKA_DeleteCertificateFromStorage_forRootCA4Vista(const char*, const char*,
                                                                          const char*, int) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL QKA_DeleteCertificateFromStorage_forGPKIRootCA4Vista(const char*,
                                                                              const char*,
                                                                              const char*,
                                                                              const char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL VRQZ_Store_AddObject4Vista(const char*, const char*, int, const char*,
                                                    const BIN*, const char*) {
  return kNoBroker;
}
// Sixteen arguments, and only the last two are outputs. Neighbouring ints and neighbouring strings
// convert to each other silently, so compare a changed call with the header position by position.
QZ_EXPORT int QZ_STDCALL RequestCertificateForUAC4Vista(int, const char*, const char*, int, int,
                                                        const char*, const char*, const char*,
                                                        int, int, const char*, const char*, int,
                                                        int, int*, char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL SetMPhoneDataExForUAC4Vista(const char*, int) { return kNoBroker; }
// The call returns without showing anything, and the test confirms that by looking at the UI log
// afterwards.
QZ_EXPORT int QZ_STDCALL CreateWebPopup4Vista(const char*) { return kNoBroker; }

// ---- Files --------------------------------------------------------------------------------------

QZ_EXPORT int QZ_STDCALL QKA_File_Create4Vista(const char*) { return kNoBroker; }
// The result is -1 here, so a caller has to test it before passing it on as a file handle to the
// read, write or seek exports.
QZ_EXPORT int QZ_STDCALL QKA_File_Open4Vista(const char*, int) { return kNoBroker; }
QZ_EXPORT int QZ_STDCALL QKA_File_Write4Vista(int, const BYTE*, int) { return kNoBroker; }
// The buffer is not filled or cleared on -1. A caller must look at the result before it uses the
// bytes, or it will work on whatever was there before.
QZ_EXPORT int QZ_STDCALL QKA_File_Read4Vista(int, BYTE*, int) { return kNoBroker; }
// The handle is not examined, so clean-up code may pass even the -1 of a failed open and still
// gets 0.
QZ_EXPORT int QZ_STDCALL QKA_File_Close4Vista(int) { return kClosed; }
// The return type is LONG, unlike the int of the other file exports. The int constant converts
// without a change of value, so the caller still sees -1.
QZ_EXPORT LONG QZ_STDCALL QKA_SeekFilePos4Vista(int, LONG, int) { return kNoBroker; }
QZ_EXPORT int QZ_STDCALL QKA_File_Delete4Vista(const char*) { return kNoBroker; }
QZ_EXPORT int QZ_STDCALL QKA_File_WriteBin4Vista(const char*, const BIN*) { return kNoBroker; }
// The two non-const char* buffers keep their starting text on -1, so text found in them afterwards
// is no sign that a file was chosen.
QZ_EXPORT int QZ_STDCALL Do_GetFilePath4Vista(int, int, int, int, char*, char*) {
  return kNoBroker;
}
QZ_EXPORT int QZ_STDCALL UnzipFile4Vista(const char*, const char*, int) { return kNoBroker; }
// The result -1 is non-zero and would count as true in a plain condition, so callers need to
// compare it with a definite value.
QZ_EXPORT int QZ_STDCALL CheckDownloadedFile(const char*, const char*) { return kNoBroker; }

// ---- Crypto server ------------------------------------------------------------------------------

QZ_EXPORT int QZ_STDCALL VRQZ_GetAcceptableCertPriKeyHandlesFromCSP4Vista(const char*, int, int,
                                                                          int, QzvCspCertRecord*,
                                                                          const void*,
                                                                          const void*) {
  // The record and the two pointers after it stay as passed in, so a caller must not read a handle
  // out of the record after -1.
  return kNoCryptoServer;
}
// This export and CSP_HashNSign4Vista are QZ_CDECL while the others here are QZ_STDCALL, so a
// function pointer type for them must say so. On -1 the BYTE** target is not assigned, which
// leaves the caller with nothing to read or free.
QZ_EXPORT int QZ_CDECL CSP_GetRandomNum4Vista(int, BYTE**, int*) { return kNoCryptoServer; }
// The first BIN is the output. Its length and pointer keep the caller's values on -1, so it should
// start out as an empty BIN if later code looks at it regardless.
QZ_EXPORT int QZ_CDECL CSP_HashNSign4Vista(int, BIN*, const BIN*) { return kNoCryptoServer; }

}  // extern "C"
