#pragma once

#include <filesystem>

#include "platform/instance.h"

namespace mirtal {

// claimInstance with the lock file and the socket kept in the given private folder of the user.
Result<InstanceClaim> claimInstanceIn(const std::filesystem::path& folder, const std::string& id,
                                      const Launch& launch, LaunchHandler onLaunch);

}  // namespace mirtal
