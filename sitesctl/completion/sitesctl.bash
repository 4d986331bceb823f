# bash completion for sitesctl. Installed into share/bash-completion/completions/.
_sitesctl() {
  local cur prev words cword
  _init_completion || return

  local commands="init config keygen pack show site indexers indexer check status demo simulate"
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
    --key-file | --out | -o | --output)
      _filedir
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
    pack | show) _filedir '@(yaml|yml|json|bin)' ;;
    site) [[ $sub == import ]] && _filedir '@(yaml|yml|json)' ;;
  esac
}
complete -F _sitesctl sitesctl
