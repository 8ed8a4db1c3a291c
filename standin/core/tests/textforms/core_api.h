// The core's own definitions of the exported functions ("qzv_" + name, with the signatures of
// the declared interfaces), so tests can call the core directly as well as through the modules.
#pragma once

#include "qzv/channel.h"
#include "qzv/util.h"

#define QZV_CORE_FUNCTION(name) extern "C" decltype(::name) qzv_##name

QZV_CORE_FUNCTION(VRQZ_Encrypt_Base64);
QZV_CORE_FUNCTION(VRQZ_Decrypt_Base64);
QZV_CORE_FUNCTION(VRSSL_Free);
QZV_CORE_FUNCTION(EncodeKeyPlain);
QZV_CORE_FUNCTION(EncodeKeyProtected);
QZV_CORE_FUNCTION(DecodeKeyText);
QZV_CORE_FUNCTION(VRQZ_GetProgramFilesDir);
QZV_CORE_FUNCTION(VRQZ_GetCertRootDir);
QZV_CORE_FUNCTION(VRQZ_GetConfigFilePath);
QZV_CORE_FUNCTION(VRQZ_GetUserDataDir);
QZV_CORE_FUNCTION(VRQZ_GetSiteDataDir);
QZV_CORE_FUNCTION(VRQZ_GetWorkDir);
QZV_CORE_FUNCTION(VRQZ_TrimString);
QZV_CORE_FUNCTION(GetDecPidStr);
QZV_CORE_FUNCTION(VRQZ_GetOwnerProcessId);
QZV_CORE_FUNCTION(VRQZ_DropKeptSecrets);
QZV_CORE_FUNCTION(VRQZ_ClearSecondCache);
QZV_CORE_FUNCTION(VRQZ_ResetCache);
QZV_CORE_FUNCTION(VRQZ_MayKeepSecrets);
QZV_CORE_FUNCTION(VRQZ_ProposeLocation);
QZV_CORE_FUNCTION(VRQZ_ChooseCertLocation);
QZV_CORE_FUNCTION(VRQZ_SetSecKeyStrokeState);
QZV_CORE_FUNCTION(EnableSecKeyStroke);
QZV_CORE_FUNCTION(VRQZ_SendMsgToCSM);
QZV_CORE_FUNCTION(VRQZ_Free);
