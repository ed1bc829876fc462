// Element and attribute names of the site configuration files.
#pragma once

inline constexpr const char* kTagSettingsSection = "UpdaterSettingsSection";
inline constexpr const char* kTagSitesList = "sites_list";
inline constexpr const char* kTagSite = "site";
inline constexpr const char* kTagUpdateFileDescription = "UpdateFileDescription";
// The closing tag of the root element without its "<".
inline constexpr const char* kSettingsEndMarker = "/UpdaterSettingsSection>";
