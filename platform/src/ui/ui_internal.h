// Internal pieces of the UI core shared by the providers, the dialog model and the transcript.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qz/plat/dialog.h"
#include "qz/plat/menu.h"
#include "qz/plat/ui.h"

namespace qz::plat::detail {

// What the transcript writes for a password control's text.
inline constexpr const char* kMaskedSecret = "***";

// Appends one event to QZ_UI_LOG (when set) as one line; adds "pid" and "thread".
void writeTranscript(nlohmann::json event);

const char* controlKindName(ControlKind kind);
// A control as the transcript shows it: a password text is masked.
nlohmann::json controlJson(const ControlState& control);
nlohmann::json dialogJson(const DialogView& dialog, bool withControls);

// A menu's items as the transcript shows them (menu.cpp), and as a strict failure names them.
nlohmann::json menuItemsJson(const std::vector<MenuItemView>& items);
std::string describeMenu(const MenuView& menu);

}  // namespace qz::plat::detail
