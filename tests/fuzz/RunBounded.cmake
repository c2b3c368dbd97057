# A short, bounded fuzzing run for CI: the committed corpus is read, never written; new inputs
# and any crash artifact go to a temporary folder that is removed afterwards (kept only when the
# run failed, so the artifact can be inspected).
#   cmake -DFUZZER=<binary> -DCORPUS=<committed corpus> -DRUNS=<n> -DSECONDS=<s> -P RunBounded.cmake
if(DEFINED ENV{TMPDIR})
    set(_tmp $ENV{TMPDIR})
else()
    set(_tmp /tmp)
endif()
string(RANDOM LENGTH 12 _suffix)
set(_work ${_tmp}/corvane-fuzz-${_suffix})
file(MAKE_DIRECTORY ${_work}/new ${_work}/home)
set(ENV{HOME} ${_work}/home)
set(ENV{XDG_DATA_HOME} ${_work}/home/.local/share)
set(ENV{XDG_CONFIG_HOME} ${_work}/home/.config)
set(ENV{XDG_CACHE_HOME} ${_work}/home/.cache)
set(ENV{XDG_RUNTIME_DIR} ${_work}/home)
execute_process(
    # Leaks are checked once, at exit: per-input checks would report the service's own state
    # (loaded sessions, queued log messages), which deliberately outlives one input.
    COMMAND ${FUZZER} -runs=${RUNS} -max_total_time=${SECONDS} -rss_limit_mb=4096
            -timeout=60 -detect_leaks=0 -artifact_prefix=${_work}/ -print_final_stats=1
            ${_work}/new ${CORPUS}
    RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
    message(FATAL_ERROR "fuzzing run failed (${_result}); inputs and artifacts kept in ${_work}")
endif()
file(REMOVE_RECURSE ${_work})
