# fish completion for ruk. The candidates come from ruk itself
# (`ruk __complete WORD...`), which asks the running server for the names of
# windows and agents, so they are always the ones that exist.
function __ruk_candidates
    set -l words (commandline -opc)
    command ruk __complete $words[2..-1] (commandline -ct) 2>/dev/null
end
complete -c ruk -f -a '(__ruk_candidates)'
