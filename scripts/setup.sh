# Shared by ./run and ./test: installs the Debian packages that are missing and builds a preset.
# Sourced, not run; expects "top" to hold the project's root folder.

# Prints the packages of packages.txt that are not installed; "run" adds the run-only ones.
missing_packages() {
    local want=$1 name tag
    while read -r name tag; do
        case $name in '' | '#'*) continue ;; esac
        if [ "$tag" = run ] && [ "$want" != run ]; then continue; fi
        if ! dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q '^install ok installed$'; then
            printf '%s\n' "$name"
        fi
    done <"$top/packages.txt"
}

# Installs what is missing: as root directly, through sudo otherwise; stops with the one line to
# run when neither can.
install_packages() {
    local missing
    missing=$(missing_packages "$1" | tr '\n' ' ')
    [ -n "${missing// /}" ] || return 0
    local apt=(apt-get install -y --no-install-recommends $missing)
    local env=(env DEBIAN_FRONTEND=noninteractive)
    if [ "$(id -u)" = 0 ]; then
        "${env[@]}" apt-get update -qq && "${env[@]}" "${apt[@]}"
    elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
        sudo "${env[@]}" apt-get update -qq && sudo "${env[@]}" "${apt[@]}"
    else
        echo "Missing Debian packages. Run this once, then try again:" >&2
        echo "  sudo apt-get install -y $missing" >&2
        exit 1
    fi
}

# Configures (once) and builds one preset of CMakePresets.json: everything, or only the targets
# named after the folder.
build_preset() {
    local preset=$1 dir=$2
    shift 2
    if [ ! -f "$top/$dir/CMakeCache.txt" ]; then
        cmake --preset "$preset" -S "$top" >/dev/null || exit 1
    fi
    if [ $# -gt 0 ]; then
        cmake --build --preset "$preset" --target "$@" || exit 1
    else
        cmake --build --preset "$preset" || exit 1
    fi
}
