/* Name tables of rings, modules, installations and message types, read from
 * $EW_PARAMS/earthworm_global.d then $EW_PARAMS/earthworm.d. The local
 * installation is named by $EW_INSTALLATION. */
#ifndef EW_PARAMS_H
#define EW_PARAMS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Each returns 0 and fills the byte, or -1 when the name is not known. */
int GetType(const char* name, unsigned char* type);
int GetModId(const char* name, unsigned char* mod);
int GetInst(const char* name, unsigned char* inst);
int GetLocalInst(unsigned char* inst);
/* The ring's shared-memory key, or -1. */
long GetKey(const char* ring);
/* The ring's key, or `def` when the name is not in the tables. */
long GetKeyWithDefault(const char* ring, long def);

/* Reverse lookups for tools; NULL when the number has no name. */
const char* GetTypeName(unsigned char type);
const char* GetModIdName(unsigned char mod);
const char* GetInstName(unsigned char inst);

/* Forgets the loaded tables so the next lookup reads the environment and
 * files again. */
void ew_params_reload(void);

#ifdef __cplusplus
}
#endif
#endif
