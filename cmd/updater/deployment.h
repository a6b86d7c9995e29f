#ifndef UPDATER_CMD_UPDATER_DEPLOYMENT_H_
#define UPDATER_CMD_UPDATER_DEPLOYMENT_H_

namespace updater {

// The trust anchor and the default -gateway of this build. They are compiled in
// (UPDATER_RELEASE_KEYS and UPDATER_GATEWAY at configure time) so that nothing
// at run time can change which keys a release must be signed with.
extern const char* const kBuiltInReleaseKeys;
extern const char* const kDefaultGateway;

}  // namespace updater

#endif  // UPDATER_CMD_UPDATER_DEPLOYMENT_H_
