# bash completion for glimcon: its options, the folder joined to -o, and the
# raw CG pictures (.BIN) it converts.

_glimcon() {
    local cur=${COMP_WORDS[COMP_CWORD]} IFS=$'\n' d glob
    local -a found
    COMPREPLY=()
    case $cur in
        -o*)
            # The output prefix is the rest of the same word: a folder with
            # its trailing '/', which the user may go on typing into.
            for d in $(compgen -d -- "${cur#-o}"); do
                COMPREPLY+=("-o$d/")
            done
            compopt -o nospace 2>/dev/null
            return
            ;;
        -*)
            COMPREPLY=($(IFS=' ' compgen -W "-2 -p -P -d -D -c -C -o" -- "$cur"))
            [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == -o ]] && compopt -o nospace 2>/dev/null
            return
            ;;
    esac
    # The pattern needs extglob; the user's setting comes back after.
    glob=$(shopt -p extglob)
    shopt -s extglob
    found=($(compgen -f -X '!*.@(bin|BIN|Bin)' -- "$cur"))
    eval "$glob"
    found+=($(compgen -d -- "$cur"))
    ((${#found[@]})) || found=($(compgen -f -- "$cur"))
    COMPREPLY=("${found[@]}")
    compopt -o filenames 2>/dev/null
}
complete -F _glimcon glimcon
