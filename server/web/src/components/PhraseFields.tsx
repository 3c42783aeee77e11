// A new phrase typed twice, with the hint on its strength: switching «Сейф»
// on and changing its phrase ask for it the same way.
import { Field } from '../../../../web/src/components/ui';
import { phraseHint } from '../rules/phrase';

interface Props {
  phrase: string;
  repeat: string;
  onPhrase: (value: string) => void;
  onRepeat: (value: string) => void;
  label?: string;
}

export function PhraseFields({ phrase, repeat, onPhrase, onRepeat, label = 'Фраза' }: Props) {
  const hint = phraseHint(phrase, repeat);
  return (
    <>
      <Field id="vault-phrase" label={label} type="password" autocomplete="new-password" focus value={phrase}
        onInput={(e) => onPhrase(e.currentTarget.value)} />
      <Field id="vault-repeat" label={`${label} ещё раз`} type="password" autocomplete="new-password" value={repeat}
        onInput={(e) => onRepeat(e.currentTarget.value)} />
      {phrase && <p class={`small tone-${hint.tone} phrase-hint`}>{hint.text}</p>}
    </>
  );
}
