# bash completion for sitesctl. Installed into share/bash-completion/completions/; it uses
# the bash-completion package's helpers where they are loaded and plain bash otherwise, so
# sourcing this file alone is enough.

# Files (matching the extended glob $1, when given) for the word being completed.
_sitesctl_files() {
  if declare -F _filedir >/dev/null; then
    _filedir "$@"
    return
  fi
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$cur"))
  if [[ -n $1 ]]; then
    local kept=() f
    for f in "${COMPREPLY[@]}"; do
      [[ -d $f ]] && kept+=("$f") && continue
      # shellcheck disable=SC2053
      [[ $f == *.$1 ]] && kept+=("$f")
    done
    COMPREPLY=("${kept[@]}")
  fi
}

_sitesctl() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
  fi

  local commands="init config keygen pack show verify site indexers indexer check status penalize reset demo simulate"
  local site_commands="add set remove show list import export"
  local command="" sub="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      -*) ;;
      *)
        if [[ -z $command ]]; then
          command=${words[i]}
        elif [[ $command == site && -z $sub ]]; then
          sub=${words[i]}
        fi
        ;;
    esac
  done

  case $prev in
    --key-file | --out | -o | --output | --sign | --pubkey)
      _sitesctl_files
      return
      ;;
    --input-type)
      COMPREPLY=($(compgen -W "yaml json" -- "$cur"))
      return
      ;;
    --backend)
      COMPREPLY=($(compgen -W "memory sqlite redis" -- "$cur"))
      return
      ;;
  esac

  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  if [[ $command == site && -z $sub ]]; then
    COMPREPLY=($(compgen -W "$site_commands --help" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    # The options of the command as its own --help lists them.
    local options
    options=$("${words[0]}" $command $sub --help 2>/dev/null |
      grep -oE -- '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' ,' | sort -u)
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  case $command in
    pack | show) _sitesctl_files '@(yaml|yml|json|bin)' ;;
    site) [[ $sub == import ]] && _sitesctl_files '@(yaml|yml|json)' ;;
  esac
}
complete -F _sitesctl sitesctl
