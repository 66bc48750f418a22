# Layers point one way: the firmware's platform knows nothing of the board,
# and the board nothing of the PC build's seam nor of the CPU sides above it
# (native/, tools/). Run as `cmake -DROOT=<source> -P check_layers.cmake`.
function(refuse folder pattern why)
    file(GLOB_RECURSE sources LIST_DIRECTORIES false
         ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.h ${ROOT}/${folder}/CMakeLists.txt)
    foreach(source IN LISTS sources)
        file(STRINGS ${source} hits REGEX "${pattern}")
        foreach(hit IN LISTS hits)
            file(RELATIVE_PATH name ${ROOT} ${source})
            message(SEND_ERROR "${name}: ${why}: ${hit}")
        endforeach()
    endforeach()
endfunction()

refuse(platform "#include [\"<](sim|native|emu|show)/" "the platform includes a layer above it")
refuse(sim "#include [\"<](host|native|emu|show)/" "the board includes a layer above it")
refuse(sim "platform/host|platform/src|platform/chip" "the board builds or reads the firmware's platform")
