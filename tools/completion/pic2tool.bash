# bash completion for pic2tool: commands, each command's options, the values
# of the options that take a fixed set, and file names elsewhere.

_pic2tool_files() {
    # $1: the extensions that fit, as "p2|P2", or empty for any file; folders
    # are always offered. When no file fits, every file is.
    local cur=$2 IFS=$'\n' glob
    local -a found
    if [[ -n $1 ]]; then
        # The pattern needs extglob; the user's setting comes back after.
        glob=$(shopt -p extglob)
        shopt -s extglob
        found=($(compgen -f -X "!*.@($1)" -- "$cur"))
        eval "$glob"
        found+=($(compgen -d -- "$cur"))
    fi
    ((${#found[@]})) || found=($(compgen -f -- "$cur"))
    COMPREPLY+=("${found[@]}")
    compopt -o filenames 2>/dev/null
}

_pic2tool() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--codec=P2" comes as "--codec", "=", "P2" where '=' breaks words.
    if [[ $cur == = ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    COMPREPLY=()

    local commands="info decode encode recode append verify help"
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return
    fi

    local command=${COMP_WORDS[1]} options= inputs=
    local batch="-O --output-dir -p --preserve -j --jobs --fsync" limit="--max-pixels"
    case $command in
        info) options="--json" inputs="p2|P2" ;;
        decode)
            options="-o --output --format --full-range --from --strip --threads $limit $batch"
            inputs="p2|P2|bin|BIN"
            ;;
        encode)
            options="-o --output --codec --depth --author --text-line --comment --saver --from --strip --bands $limit $batch"
            inputs="png|PNG|ppm|PPM|pgm|PGM|pbm|PBM|pnm|PNM|pam|PAM|bin|BIN"
            ;;
        recode) options="-o --output --codec $limit $batch" inputs="p2|P2" ;;
        append)
            options="--at --codec --author --saver --user-word $limit"
            inputs="p2|P2|png|PNG|ppm|PPM|pgm|PGM|pbm|PBM|pnm|PNM|pam|PAM"
            ;;
        verify) options=$limit inputs="p2|P2" ;;
        *) return ;;
    esac

    case $prev in
        --codec)
            COMPREPLY=($(compgen -W "P2SS P2SF P2BM P2BI" -- "$cur"))
            return
            ;;
        --depth)
            COMPREPLY=($(compgen -W "15 24" -- "$cur"))
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W "png ppm" -- "$cur"))
            return
            ;;
        --from)
            COMPREPLY=($(compgen -W "cg" -- "$cur"))
            return
            ;;
        -O | --output-dir)
            COMPREPLY=($(compgen -d -- "$cur"))
            compopt -o filenames 2>/dev/null
            return
            ;;
        -o | --output)
            _pic2tool_files "" "$cur"
            return
            ;;
        --author | --text-line | --comment | --saver | --user-word | --at | -j | --jobs | --max-pixels)
            # A free value: nothing to offer.
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
        return
    fi
    _pic2tool_files "$inputs" "$cur"
}

complete -F _pic2tool pic2tool
