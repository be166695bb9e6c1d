# bash completion for ruk. The candidates come from ruk itself
# (`ruk __complete WORD...`), which asks the running server for the names of
# windows and agents, so they are always the ones that exist.
_ruk() {
    local IFS=$'\n'
    COMPREPLY=($(command ruk __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null))
}
complete -F _ruk ruk
