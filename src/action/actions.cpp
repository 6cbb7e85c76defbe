// The one decision whether a run takes the action on a kind of detection.
#include "action/actions.h"

#include "config/config.h"

bool ActionWanted(ActionKind kind) {
  switch (kind) {
  case ActionKind::File:
    return isDeleteFile;
  case ActionKind::ServiceKey:
    return isDeleteService;
  case ActionKind::Process:
    return isTerminateProcess;
  case ActionKind::Autostart:
    return isDeleteAutostart;
  }
  return false;
}
