# bash completion for latchctl, quillon-run, quillon-sim, quillon-doctor and
# quillond
# (installed once per command name, so bash-completion finds it by name).

# Serial device paths a board may sit on: USB adapters, their stable links,
# and the links of boards that quillon-sim publishes.
_quillon_serial_devices()
{
    local sim=${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/quillon-sim}
    [[ -n $sim ]] || sim=/tmp/quillon-sim-$(id -u)
    compgen -G '/dev/ttyUSB*'
    compgen -G '/dev/ttyACM*'
    compgen -G '/dev/serial/by-id/*'
    compgen -G '/dev/serial/by-path/*'
    compgen -G "$sim/*"
}

# Serial numbers of the HID relay modules that discovery finds, when this
# quillon-run can list them; nothing otherwise.
_quillon_hid_serials()
{
    command -v quillon-run >/dev/null 2>&1 || return 0
    quillon-run --help 2>/dev/null | grep -q -- '--list' || return 0
    quillon-run --list --json 2>/dev/null |
        grep -o '"serial"[[:space:]]*:[[:space:]]*"[^"]*"' | sed 's/.*"\([^"]*\)"$/\1/' | sort -u
}

# The board names of the bench file given earlier on the command line
# (--bench FILE): the "name:" keys of its entries.
_quillon_bench_names()
{
    local i file
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        [[ ${words[i]} == --bench ]] && file=${words[i + 1]}
    done
    file=${file/#\~/$HOME}
    [[ -n $file && -r $file ]] || return 0
    grep -o -E "(^|[{,[:space:]])name:[[:space:]]*['\"]?[A-Za-z0-9._-]+" -- "$file" 2>/dev/null |
        sed -E "s/.*name:[[:space:]]*['\"]?//"
}

_quillon_run()
{
    local cur prev words cword
    _init_completion -n =: || return

    case $prev in
        --duration|--max-failures) return ;;
        --bench)
            _filedir '@(yaml|yml)'
            return ;;
        --map)
            # ID=BENCHNAME: the program's board identifier first, then a
            # board of the bench.
            [[ $cur == *=* ]] || return
            COMPREPLY=($(compgen -W "$(_quillon_bench_names)" -- "${cur#*=}"))
            return ;;
        --board)
            local id type
            if [[ $cur != *=* ]]; then
                return    # the program's board identifier comes first
            fi
            id=${cur%%=*}
            if [[ $cur != *=*:* ]]; then
                COMPREPLY=($(compgen -P "$id=" -S : -W 'ALDER-BOARD BIRCH-BOARD CEDAR-BOARD DOGWOOD-BOARD alder birch cedar dogwood' -- "${cur#*=}"))
                compopt -o nospace 2>/dev/null
            else
                type=${cur#*=}; type=${type%%:*}
                case ${type,,} in
                    cedar|cedar-board)
                        COMPREPLY=($(compgen -P "$id=$type:" -W "$(_quillon_hid_serials)" -- "${cur#*=*:}")) ;;
                    *)
                        COMPREPLY=($(compgen -P "$id=$type:" -W "$(_quillon_serial_devices)" -- "${cur#*=*:}")) ;;
                esac
            fi
            # Bash replaces only the text after the last "=" or ":" (both
            # break words), so the answers drop what comes before it.
            local before=${cur%"${cur##*[=:]}"}
            COMPREPLY=("${COMPREPLY[@]#"$before"}")
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--board --bench --map --list --json --check --duration --trace --all-off --max-failures --reinitialise --help --version' -- "$cur"))
        return
    fi
    _filedir '@(yaml|yml)'
}

_quillon_sim()
{
    local cur prev words cword
    _init_completion || return

    case $prev in
        -b|--board)
            COMPREPLY=($(compgen -W 'alder-2 alder-4 alder-8 birch-{1..16} dogwood-16' -- "$cur"))
            return ;;
        -d|--dir)
            _filedir -d
            return ;;
        -c|--control)
            _filedir
            return ;;
    esac
    COMPREPLY=($(compgen -W '--board --control --dir --trace --pace --demo --help --version' -- "$cur"))
}

_latchctl()
{
    local cur prev words cword
    _init_completion || return

    case $cword in
        1) COMPREPLY=($(compgen -W "--help --version $(_quillon_hid_serials)" -- "$cur")) ;;
        2) COMPREPLY=($(compgen -W 'open close' -- "$cur")) ;;
        3) COMPREPLY=($(compgen -W '1 2 3 4 5 6 7 8 255' -- "$cur")) ;;
    esac
}

_quillon_doctor()
{
    local cur prev words cword
    _init_completion || return
    case $prev in
        --quillond-config)
            _filedir '@(yaml|yml)'
            return ;;
    esac
    COMPREPLY=($(compgen -W '--json --quillond-config --help --version' -- "$cur"))
}

_quillond()
{
    local cur prev words cword
    _init_completion || return
    case $prev in
        --bench|--config)
            _filedir '@(yaml|yml)'
            return ;;
    esac
    COMPREPLY=($(compgen -W '--bench --config --check --help --version' -- "$cur"))
}

complete -F _quillon_run quillon-run
complete -F _quillon_sim quillon-sim
complete -F _latchctl latchctl
complete -F _quillon_doctor quillon-doctor
complete -F _quillond quillond
