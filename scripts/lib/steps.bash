# Sourced by the build, test and CI scripts, so that a failure never ends one in silence: the
# script says which step failed, the command and line where it did, and the exit status.
#
#   step WHAT COMMAND [ARG...]   runs the command as one named step (a function included, which
#                                keeps `set -e` inside it); when it fails, standard error gets
#                                "SCRIPT: WHAT failed (exit N): COMMAND" (or, for a command inside
#                                a function, "... at line L: COMMAND") and the script ends with
#                                that status.
#
# A command that fails outside a step gives "SCRIPT: line L: COMMAND failed (exit N)". A subshell
# leaves the report to the script around it.

steps_script=scripts/${0##*/}
[ "${0%/*}" != .ci ] || steps_script=.ci/${0##*/}
steps_what=
steps_command=

step() {
  steps_what=$1
  shift
  steps_command=$*
  "$@"
  steps_what=
}

steps_report() {
  local status=$1 line=$2 command=$3
  if ((BASH_SUBSHELL == 0)); then
    if [ -n "$steps_what" ] && [ "$command" = '"$@"' ]; then
      echo "$steps_script: $steps_what failed (exit $status): $steps_command" >&2
    elif [ -n "$steps_what" ]; then
      echo "$steps_script: $steps_what failed (exit $status) at line $line: $command" >&2
    else
      echo "$steps_script: line $line: $command failed (exit $status)" >&2
    fi
  fi
  exit "$status"
}

set -E
trap 'steps_report "$?" "$LINENO" "$BASH_COMMAND"' ERR
